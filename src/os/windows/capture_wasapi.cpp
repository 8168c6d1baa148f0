// Core Audio (WASAPI) capture: capture endpoints as microphones, render endpoints captured by loopback,
// both in shared mode in the endpoint's own mix format. Every thread that touches COM joins the
// multithreaded apartment itself: a stream holds it on the thread that opened it (the capture thread),
// and listing runs on a short thread of its own, so a caller's own apartment never matters.
#include <windows.h>
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
#include <propsys.h>
// The property key below is defined (not only declared) in this file.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "capture_wasapi.h"
#include "os/clock.h"
#include "system_library.h"
#include "text.h"

namespace {

const CLSID k_enumerator_clsid = __uuidof(MMDeviceEnumerator);
const IID k_enumerator_iid = __uuidof(IMMDeviceEnumerator);
const IID k_client_iid = __uuidof(IAudioClient);
const IID k_capture_iid = __uuidof(IAudioCaptureClient);
const IID k_endpoint_iid = __uuidof(IMMEndpoint);
const GUID k_float_sub = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
const PROPERTYKEY& k_friendly_name = PKEY_Device_FriendlyName;

constexpr REFERENCE_TIME k_mic_buffer = 2'000'000;        // 200 ms in units of 100 ns
constexpr REFERENCE_TIME k_loopback_buffer = 20'000'000;  // 2 s
constexpr uint64_t k_stall_ms = 2000;                     // a microphone silent this long has gone

// One COM apartment (multithreaded) for the life of the object, on the thread that made it.
struct com_apartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com_apartment() = default;
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;
    ~com_apartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// An owned COM reference.
template <class T>
struct com_ref {
    T* p = nullptr;
    com_ref() = default;
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    ~com_ref() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** put() {
        reset();
        return &p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::string windows_error(HRESULT hr) {
    char s[40];
    std::snprintf(s, sizeof s, "Windows error 0x%08lX", static_cast<unsigned long>(hr));
    return s;
}

// What the system's sound errors mean, for the user.
struct meaning_of {
    HRESULT hr;
    const char* words;
};
const meaning_of k_meanings[] = {
    {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "the driver of this output does not let Windows record what it plays"},
    {AUDCLNT_E_DEVICE_IN_USE, "another program has the device to itself. Close it, then press Start"},
    {AUDCLNT_E_EXCLUSIVE_MODE_ONLY, "the device is set to work for one program at a time"},
    {AUDCLNT_E_DEVICE_INVALIDATED, "the device was unplugged, switched off or changed"},
    {HRESULT(0x80070490), "the device was unplugged, switched off or changed"},  // element not found
    {AUDCLNT_E_RESOURCES_INVALIDATED, "the device was reset by a change of its driver or settings. Press Start again"},
    {AUDCLNT_E_SERVICE_NOT_RUNNING, "the Windows Audio service is not running"},
    {AUDCLNT_E_ENDPOINT_CREATE_FAILED, "the device's driver failed to open it"},
    {AUDCLNT_E_UNSUPPORTED_FORMAT, "the device's driver refused the device's own sound format"},
    {AUDCLNT_E_CPUUSAGE_EXCEEDED, "the computer's sound system is overloaded"},
    {AUDCLNT_E_NOT_INITIALIZED, "the device was not ready"},
    {E_ACCESSDENIED, "a privacy setting or the administrator's policy keeps programs off the device"},
    {E_OUTOFMEMORY, "the computer is out of memory"},
    {REGDB_E_CLASSNOTREG, "Windows' sound system is missing on this computer"},
    {E_NOINTERFACE, "this Windows lacks a part of its sound system"},
};

}  // namespace

std::string morvel_wasapi_meaning(HRESULT hr) {
    for (const meaning_of& m : k_meanings)
        if (m.hr == hr) return m.words;
    return "";
}

namespace {

// A failed step in the faults every capture backend reports.
morvel_capture_error fault(HRESULT hr, const char* word) {
    morvel_capture_fault f = morvel_capture_fault::other;
    switch (static_cast<unsigned long>(hr)) {
        case 0x80070005UL:  // E_ACCESSDENIED: the privacy settings keep desktop programs off the microphone
            f = morvel_capture_fault::denied;
            break;
        case 0x80070490UL:  // element not found
        case static_cast<unsigned long>(AUDCLNT_E_DEVICE_INVALIDATED):
            f = morvel_capture_fault::device_gone;
            break;
        case static_cast<unsigned long>(AUDCLNT_E_DEVICE_IN_USE):
            f = morvel_capture_fault::in_use;
            break;
        default:
            break;
    }
    return {f, word, windows_error(hr), morvel_wasapi_meaning(hr)};
}

std::string name_of(IMMDevice* dev) {
    com_ref<IPropertyStore> props;
    if (FAILED(dev->OpenPropertyStore(STGM_READ, props.put()))) return "";
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string name;
    if (SUCCEEDED(props->GetValue(k_friendly_name, &v)) && v.vt == VT_LPWSTR) name = os_utf8(v.pwszVal);
    PropVariantClear(&v);
    return name;
}

std::string id_of(IMMDevice* dev) {
    LPWSTR id = nullptr;
    if (FAILED(dev->GetId(&id)) || !id) return "";
    std::string s = os_utf8(id);
    CoTaskMemFree(id);
    return s;
}

// An endpoint named by id counts only while it is plugged in and carries sound the way asked for.
bool usable(IMMDevice* dev, EDataFlow flow) {
    DWORD state = 0;
    if (FAILED(dev->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return false;
    com_ref<IMMEndpoint> ep;
    EDataFlow has = eAll;
    if (FAILED(dev->QueryInterface(k_endpoint_iid, ep.put_void())) || FAILED(ep->GetDataFlow(&has))) return false;
    return has == flow;
}

// The mix format in our terms; false for what the mixer cannot hand us as 16/24/32-bit integers or floats.
bool read_format(const WAVEFORMATEX* w, morvel_capture_format& f) {
    f.channels = w->nChannels;
    f.bytes = w->wBitsPerSample / 8;
    f.rate = w->nSamplesPerSec;
    f.is_float = w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (w->wFormatTag == WAVE_FORMAT_EXTENSIBLE && w->cbSize > 21) {
        auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(w);
        f.is_float = std::memcmp(&x->SubFormat, &k_float_sub, sizeof(GUID)) == 0;
    }
    if (f.channels < 1) return false;
    return f.is_float ? f.bytes == 4 : (f.bytes >= 2 && f.bytes <= 4);
}

// The multimedia class scheduler's calls, looked up once per process in the system folder's avrt.dll
// (absent on some systems).
struct mmcss {
    decltype(&AvSetMmThreadCharacteristicsW) join = nullptr;
    decltype(&AvRevertMmThreadCharacteristics) leave = nullptr;
    static const mmcss& get() {
        static const mmcss calls = [] {
            mmcss c;
            if (HMODULE avrt = os_system_library(L"avrt.dll")) {
                c.join = reinterpret_cast<decltype(c.join)>(
                    reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
                c.leave = reinterpret_cast<decltype(c.leave)>(
                    reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
            }
            return c;
        }();
        return calls;
    }
};

class wasapi_stream : public morvel_capture_stream {
public:
    std::unique_ptr<com_apartment> apartment;  // first in, last out: every reference below goes before it
    com_ref<IAudioClient> client;
    com_ref<IAudioCaptureClient> capture;
    WAVEFORMATEX* mix = nullptr;
    HANDLE wake = nullptr;  // microphone: the client signals it for every packet
    bool loopback = false;
    bool running = false;
    std::function<uint64_t()> awake_ms;  // the stall clock: a sleep between two polls is no stall
    uint64_t last_packet = 0;            // when the microphone last had a packet waiting
    bool held = false;          // a buffer is taken and not yet given back
    UINT32 held_frames = 0;
    HANDLE task = nullptr;  // the scheduler task the capture thread joined
    DWORD task_index = 0;

    ~wasapi_stream() override {
        if (held) capture->ReleaseBuffer(held_frames);
        if (running) client->Stop();
        if (task && mmcss::get().leave) mmcss::get().leave(task);
        capture.reset();
        client.reset();
        if (mix) CoTaskMemFree(mix);
        if (wake) CloseHandle(wake);
    }

    bool start(morvel_capture_error& err) override {
        HRESULT hr = client->Start();
        if (FAILED(hr)) {
            err = fault(hr, "run");
            return false;
        }
        running = true;
        last_packet = awake_ms();
        // Packets come every few milliseconds: the scheduler keeps this thread in time while the processor
        // is busy with the models.
        if (mmcss::get().join) task = mmcss::get().join(L"Audio", &task_index);
        return true;
    }

    void wait(int ms) override {
        if (loopback)
            Sleep(DWORD(ms));  // a quiet output sends no packets and signals nothing
        else
            WaitForSingleObject(wake, DWORD(ms));
    }

    bool next_size(uint32_t& frames) override {
        UINT32 n = 0;
        if (FAILED(capture->GetNextPacketSize(&n))) return false;
        // A running capture endpoint hands over a packet every period, quiet or not. One that has given
        // nothing for a while has lost its device even when nothing says so (Wine's Core Audio leaves such
        // a stream running, signalling an empty buffer).
        const uint64_t now = awake_ms();
        if (n > 0 || loopback)
            last_packet = now;
        else if (now - last_packet > k_stall_ms)
            return false;
        frames = n;
        return true;
    }

    bool get(const uint8_t*& data, uint32_t& frames, bool& silent) override {
        BYTE* p = nullptr;
        UINT32 n = 0;
        DWORD flags = 0;
        data = nullptr;
        frames = 0;
        silent = false;
        HRESULT hr = capture->GetBuffer(&p, &n, &flags, nullptr, nullptr);
        if (FAILED(hr)) return false;
        if (hr == AUDCLNT_S_BUFFER_EMPTY) return true;
        held = true;
        held_frames = n;
        data = p;
        frames = n;
        silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        return true;
    }

    void release() override {
        if (held) capture->ReleaseBuffer(held_frames);
        held = false;
    }
};

class wasapi_backend : public morvel_capture_backend {
public:
    morvel_wasapi_enumerator_fn make;
    std::function<uint64_t()> awake_ms;
    wasapi_backend(morvel_wasapi_enumerator_fn m, std::function<uint64_t()> clock)
        : make(std::move(m)), awake_ms(clock ? std::move(clock) : std::function<uint64_t()>(os_awake_ms)) {
        if (!make)
            make = [](IMMDeviceEnumerator** out) {
                return CoCreateInstance(k_enumerator_clsid, nullptr, CLSCTX_ALL, k_enumerator_iid,
                                        reinterpret_cast<void**>(out));
            };
    }

    // Core Audio is part of every Windows this program runs on; a missing device shows when one is opened.
    bool available() override { return true; }

    bool list(std::vector<morvel_capture_device>& inputs, std::vector<morvel_capture_device>& outputs) override {
        bool ok = false;
        std::thread([&] {
            com_apartment apartment;
            com_ref<IMMDeviceEnumerator> devices;
            if (FAILED(make(devices.put()))) return;
            ok = true;
            for (EDataFlow flow : {eCapture, eRender}) {
                auto& into = flow == eCapture ? inputs : outputs;
                com_ref<IMMDeviceCollection> all;
                UINT count = 0;
                if (FAILED(devices->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put())) ||
                    FAILED(all->GetCount(&count)))
                    continue;
                for (UINT i = 0; i < count; i++) {
                    com_ref<IMMDevice> dev;
                    if (FAILED(all->Item(i, dev.put()))) continue;
                    into.push_back({id_of(dev.p), name_of(dev.p)});
                }
            }
        }).join();
        return ok;
    }

    std::unique_ptr<morvel_capture_stream> open(const std::string& id, bool loopback, std::string& name,
                                                morvel_capture_format& format, morvel_capture_error& err) override {
        auto apartment = std::make_unique<com_apartment>();  // the stream takes it over
        com_ref<IMMDeviceEnumerator> devices;
        HRESULT hr = make(devices.put());
        if (FAILED(hr)) {
            err = fault(hr, "audio devices");
            return nullptr;
        }
        const EDataFlow flow = loopback ? eRender : eCapture;
        com_ref<IMMDevice> dev;
        if (!id.empty() && SUCCEEDED(devices->GetDevice(os_wide(id).c_str(), dev.put())) && usable(dev.p, flow)) {
            auto st = prepare(dev.p, loopback, name, format, err);
            if (st || !gone(err)) return attach(std::move(st), std::move(apartment), awake_ms);
        }
        // A device that has gone away gives way to the default one; the name tells which was taken.
        hr = devices->GetDefaultAudioEndpoint(flow, eConsole, dev.put());
        if (FAILED(hr) || !dev) {
            err = {morvel_capture_fault::no_device, "open", windows_error(hr)};
            return nullptr;
        }
        err = {};
        return attach(prepare(dev.p, loopback, name, format, err), std::move(apartment), awake_ms);
    }

private:
    // A named endpoint that cannot be opened because it is not there any more (an enumerator may still
    // list a device that was just pulled out).
    static bool gone(const morvel_capture_error& err) {
        return err.fault == morvel_capture_fault::device_gone ||
               err.detail == windows_error(AUDCLNT_E_ENDPOINT_CREATE_FAILED);
    }

    static std::unique_ptr<morvel_capture_stream> attach(std::unique_ptr<wasapi_stream> st,
                                                         std::unique_ptr<com_apartment> apartment,
                                                         const std::function<uint64_t()>& awake_ms) {
        if (st) {
            st->apartment = std::move(apartment);
            st->awake_ms = awake_ms;
        }
        return st;
    }

    // Opens the endpoint's audio client in shared mode on its own mix format, ready to start.
    static std::unique_ptr<wasapi_stream> prepare(IMMDevice* dev, bool loopback, std::string& name,
                                                  morvel_capture_format& format, morvel_capture_error& err) {
        auto st = std::make_unique<wasapi_stream>();
        st->loopback = loopback;
        name = name_of(dev);
        HRESULT hr;
        if (FAILED(hr = dev->Activate(k_client_iid, CLSCTX_ALL, nullptr, st->client.put_void()))) {
            err = fault(hr, "open");
            return nullptr;
        }
        if (FAILED(hr = st->client->GetMixFormat(&st->mix)) || !st->mix) {
            err = fault(FAILED(hr) ? hr : E_FAIL, "format");
            return nullptr;
        }
        if (!read_format(st->mix, format)) {
            err = fault(E_FAIL, "an unknown sound format");
            return nullptr;
        }
        const DWORD flags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        hr = st->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, loopback ? k_loopback_buffer : k_mic_buffer, 0,
                                    st->mix, nullptr);
        if (FAILED(hr)) {
            err = fault(hr, "start");
            return nullptr;
        }
        if (!loopback) {
            st->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!st->wake) {
                err = fault(S_OK, "wake");
                return nullptr;
            }
            if (FAILED(hr = st->client->SetEventHandle(st->wake))) {
                err = fault(hr, "wake");
                return nullptr;
            }
        }
        if (FAILED(hr = st->client->GetService(k_capture_iid, st->capture.put_void()))) {
            err = fault(hr, "read");
            return nullptr;
        }
        return st;
    }
};

}  // namespace

std::shared_ptr<morvel_capture_backend> morvel_capture_wasapi(morvel_wasapi_enumerator_fn make,
                                                              std::function<uint64_t()> awake_ms) {
    return std::make_shared<wasapi_backend>(std::move(make), std::move(awake_ms));
}

std::shared_ptr<morvel_capture_backend> morvel_capture_system() { return morvel_capture_wasapi(); }
