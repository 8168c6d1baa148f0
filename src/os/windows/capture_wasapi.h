// The Core Audio (WASAPI) capture backend over a device enumerator that a caller may supply: the system's
// own by default, a test's stand-in devices otherwise. Only code inside src/os and its tests see this.
#pragma once

#include <mmdeviceapi.h>

#include <functional>
#include <memory>

#include "os/capture.h"

// Makes a device enumerator on the calling thread (whose COM apartment is already set up); S_OK with
// one reference handed over, or the failure.
using morvel_wasapi_enumerator_fn = std::function<HRESULT(IMMDeviceEnumerator** out)>;

// Empty `make`: the system's enumerator (CoCreateInstance of the MMDevice enumerator).
std::shared_ptr<morvel_capture_backend> morvel_capture_wasapi(morvel_wasapi_enumerator_fn make = {});
