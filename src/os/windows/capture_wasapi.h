// The Core Audio (WASAPI) capture backend over a device enumerator that a caller may supply: the system's
// own by default, a test's stand-in devices otherwise. Only code inside src/os and its tests see this.
#pragma once

#include <mmdeviceapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/capture.h"

// Makes a device enumerator on the calling thread (whose COM apartment is already set up); S_OK with
// one reference handed over, or the failure.
using morvel_wasapi_enumerator_fn = std::function<HRESULT(IMMDeviceEnumerator** out)>;

// Empty `make`: the system's enumerator (CoCreateInstance of the MMDevice enumerator). `awake_ms`: the
// clock that times a silent microphone out; empty: os_awake_ms, which does not count the time the
// computer slept.
std::shared_ptr<morvel_capture_backend> morvel_capture_wasapi(morvel_wasapi_enumerator_fn make = {},
                                                              std::function<uint64_t()> awake_ms = {});

// What a failing Core Audio result means, in words a user can act on ("" for one it has no words for).
std::string morvel_wasapi_meaning(HRESULT hr);
