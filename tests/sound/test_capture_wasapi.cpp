// The Core Audio capture backend against stand-in devices: a device enumerator, endpoints, audio clients and
// capture clients of the test's own behind the same COM interfaces. It checks what Wine's Core Audio cannot
// show (loopback, the system's refusals, formats other than Wine's float mix) through morvel_mic, the way
// the program uses it.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propsys.h>
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "os/windows/capture_wasapi.h"
#include "sound/mic.h"
#include "support/eventually.h"
#include "support/sound_sink.h"

namespace {

using namespace std::chrono_literals;

const char* k_lost = "The microphone stopped. Check it is plugged in, then press Start.";
const char* k_no_mic = "No microphone found. Plug one in, then press Start.";

// References handed out by every stand-in and not yet given back.
std::atomic<long> g_refs{0};

template <class I>
struct counted : I {
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++g_refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--g_refs); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(I)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
};

struct packet {
    std::vector<uint8_t> bytes;
    UINT32 frames = 0;
    bool silent = false;
};

// One endpoint: its format, the failures it is told to give and what the backend asked of it.
struct endpoint;

struct capture_client : counted<IAudioCaptureClient> {
    endpoint* ep = nullptr;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;
};

struct audio_client : counted<IAudioClient> {
    endpoint* ep = nullptr;
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override;
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override;
};

struct property_store : counted<IPropertyStore> {
    std::wstring name;
    HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* v) override {
        PropVariantInit(v);
        if (std::memcmp(&key, &PKEY_Device_FriendlyName, sizeof key) != 0) return S_OK;  // VT_EMPTY
        v->vt = VT_LPWSTR;
        v->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(wchar_t)));
        std::memcpy(v->pwszVal, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }
};

struct endpoint_flow : counted<IMMEndpoint> {
    endpoint* ep = nullptr;
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override;
};

struct endpoint : counted<IMMDevice> {
    std::wstring id;
    EDataFlow flow = eCapture;
    DWORD state = DEVICE_STATE_ACTIVE;
    std::vector<uint8_t> format;  // the mix format's bytes (WAVEFORMATEX and what follows it)
    HRESULT activate_hr = S_OK, format_hr = S_OK, init_hr = S_OK, service_hr = S_OK, start_hr = S_OK;
    HRESULT size_hr = S_OK, buffer_hr = S_OK;  // reads once the device is gone

    property_store props;
    endpoint_flow flow_face;
    audio_client client;
    capture_client capture;

    // What the backend asked for, and the packets it will be handed.
    std::mutex m;
    std::deque<packet> packets;
    bool initialized = false, started = false, stopped = false;
    AUDCLNT_SHAREMODE mode = AUDCLNT_SHAREMODE_EXCLUSIVE;
    DWORD flags = 0;
    REFERENCE_TIME buffer = 0;
    HANDLE event = nullptr;

    endpoint(const wchar_t* i, const wchar_t* n, EDataFlow f) : id(i), flow(f) {
        props.name = n;
        flow_face.ep = client.ep = capture.ep = this;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IMMEndpoint)) return flow_face.QueryInterface(iid, out);
        return counted<IMMDevice>::QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        *out = nullptr;
        if (FAILED(activate_hr)) return activate_hr;
        if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
        return client.QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** out) override {
        props.AddRef();
        *out = &props;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        *out = static_cast<LPWSTR>(CoTaskMemAlloc((id.size() + 1) * sizeof(wchar_t)));
        std::memcpy(*out, id.c_str(), (id.size() + 1) * sizeof(wchar_t));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* s) override {
        *s = state;
        return S_OK;
    }

    // Queues a packet and wakes the capture as the audio engine would.
    void feed(packet p) {
        std::lock_guard<std::mutex> l(m);
        packets.push_back(std::move(p));
        if (event) SetEvent(event);
    }
};

HRESULT endpoint_flow::GetDataFlow(EDataFlow* f) {
    *f = ep->flow;
    return S_OK;
}

HRESULT audio_client::Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer, REFERENCE_TIME,
                                 const WAVEFORMATEX* format, LPCGUID) {
    if (FAILED(ep->init_hr)) return ep->init_hr;
    std::lock_guard<std::mutex> l(ep->m);
    if (!format || std::memcmp(format, ep->format.data(), sizeof(WAVEFORMATEX)) != 0) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    ep->initialized = true;
    ep->mode = mode;
    ep->flags = flags;
    ep->buffer = buffer;
    return S_OK;
}

HRESULT audio_client::GetMixFormat(WAVEFORMATEX** format) {
    if (FAILED(ep->format_hr)) return ep->format_hr;
    *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(ep->format.size()));
    std::memcpy(*format, ep->format.data(), ep->format.size());
    return S_OK;
}

HRESULT audio_client::Start() {
    if (FAILED(ep->start_hr)) return ep->start_hr;
    std::lock_guard<std::mutex> l(ep->m);
    ep->started = true;
    return S_OK;
}

HRESULT audio_client::Stop() {
    std::lock_guard<std::mutex> l(ep->m);
    ep->stopped = true;
    return S_OK;
}

HRESULT audio_client::SetEventHandle(HANDLE event) {
    std::lock_guard<std::mutex> l(ep->m);
    if (!(ep->flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    ep->event = event;
    return S_OK;
}

HRESULT audio_client::GetService(REFIID iid, void** out) {
    *out = nullptr;
    if (FAILED(ep->service_hr)) return ep->service_hr;
    if (iid != __uuidof(IAudioCaptureClient)) return E_NOINTERFACE;
    return ep->capture.QueryInterface(iid, out);
}

HRESULT capture_client::GetNextPacketSize(UINT32* frames) {
    std::lock_guard<std::mutex> l(ep->m);
    if (FAILED(ep->size_hr)) return ep->size_hr;
    *frames = ep->packets.empty() ? 0 : ep->packets.front().frames;
    return S_OK;
}

HRESULT capture_client::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) {
    std::lock_guard<std::mutex> l(ep->m);
    if (FAILED(ep->buffer_hr)) return ep->buffer_hr;
    if (ep->packets.empty()) {
        *frames = 0;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    packet& p = ep->packets.front();
    *data = p.bytes.data();
    *frames = p.frames;
    *flags = p.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    return S_OK;
}

HRESULT capture_client::ReleaseBuffer(UINT32 frames) {
    std::lock_guard<std::mutex> l(ep->m);
    if (ep->packets.empty() || ep->packets.front().frames != frames) return AUDCLNT_E_INVALID_SIZE;
    ep->packets.pop_front();
    return S_OK;
}

struct collection : counted<IMMDeviceCollection> {
    std::vector<endpoint*> items;
    HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
        *n = UINT(items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
        if (i >= items.size()) return E_INVALIDARG;
        items[i]->AddRef();
        *out = items[i];
        return S_OK;
    }
};

struct enumerator : counted<IMMDeviceEnumerator> {
    std::vector<endpoint*> all;
    std::deque<collection> handed;  // kept until the test ends, so a late release still finds its object
    std::mutex m;

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        std::lock_guard<std::mutex> l(m);
        collection& c = handed.emplace_back();
        for (endpoint* e : all)
            if (e->flow == flow && (e->state & mask)) c.items.push_back(e);
        c.AddRef();
        *out = &c;
        return S_OK;
    }
    // The first endpoint of the kind that is plugged in stands for the default one.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** out) override {
        *out = nullptr;
        for (endpoint* e : all)
            if (e->flow == flow && e->state == DEVICE_STATE_ACTIVE) {
                e->AddRef();
                *out = e;
                return S_OK;
            }
        return HRESULT(0x80070490);  // element not found
    }
    // Any endpoint the system ever knew, in whatever state, as Windows does.
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        *out = nullptr;
        for (endpoint* e : all)
            if (e->id == id) {
                e->AddRef();
                *out = e;
                return S_OK;
            }
        return HRESULT(0x80070490);
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
};

// Mix formats: the plain header for float (tag 3) and PCM, the extensible form with a sub-format.
std::vector<uint8_t> plain_format(WORD tag, int channels, int bits, DWORD rate) {
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.nChannels = WORD(channels);
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = WORD(bits);
    w.nBlockAlign = WORD(channels * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    std::vector<uint8_t> b(sizeof w);
    std::memcpy(b.data(), &w, sizeof w);
    return b;
}

std::vector<uint8_t> extensible_format(bool is_float, int channels, int bits, DWORD rate) {
    WAVEFORMATEXTENSIBLE x{};
    std::vector<uint8_t> head = plain_format(WAVE_FORMAT_EXTENSIBLE, channels, bits, rate);
    std::memcpy(&x.Format, head.data(), sizeof x.Format);
    x.Format.cbSize = 22;
    x.Samples.wValidBitsPerSample = WORD(bits);
    x.dwChannelMask = channels == 2 ? 3 : 4;
    x.SubFormat = is_float ? GUID{STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT} : GUID{STATIC_KSDATAFORMAT_SUBTYPE_PCM};
    std::vector<uint8_t> b(sizeof x);
    std::memcpy(b.data(), &x, sizeof x);
    return b;
}

// Interleaved samples in -1..1 encoded as the format's bytes (integers scaled by 2^(bits - 1)).
packet encode(bool is_float, int channels, int bits, const std::vector<double>& values) {
    packet p;
    p.frames = UINT32(values.size() / channels);
    for (double v : values) {
        if (is_float) {
            float f = float(v);
            uint8_t b[4];
            std::memcpy(b, &f, 4);
            p.bytes.insert(p.bytes.end(), b, b + 4);
            continue;
        }
        const int64_t n = int64_t(v * double(int64_t(1) << (bits - 1)));
        for (int i = 0; i < bits / 8; i++) p.bytes.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    return p;
}

class Wasapi : public ::testing::Test {
protected:
    enumerator devices;
    endpoint mic{L"{mic}", L"Desk Microphone", eCapture};
    endpoint headset{L"{headset}", L"Headset Microphone", eCapture};
    endpoint speakers{L"{speakers}", L"Speakers", eRender};
    endpoint hdmi{L"{hdmi}", L"HDMI Output", eRender};
    HRESULT make_hr = S_OK;
    std::atomic<int> made{0};
    std::atomic<bool> made_off_mta{false};  // an enumerator was asked for outside the multithreaded apartment
    morvel_mic capture{morvel_capture_wasapi([this](IMMDeviceEnumerator** out) {
        made++;
        APTTYPE type;
        APTTYPEQUALIFIER q;
        if (FAILED(CoGetApartmentType(&type, &q)) || type != APTTYPE_MTA) made_off_mta = true;
        if (FAILED(make_hr)) return make_hr;
        devices.AddRef();
        *out = &devices;
        return S_OK;
    })};
    morvel_test::sound_sink sink;

    void SetUp() override {
        for (endpoint* e : {&mic, &speakers}) e->format = plain_format(WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000);
        headset.format = plain_format(WAVE_FORMAT_PCM, 1, 16, 16000);
        hdmi.format = extensible_format(true, 2, 32, 44100);
        devices.all = {&headset, &mic, &hdmi, &speakers};
    }
    void TearDown() override {
        capture.stop();
        EXPECT_EQ(g_refs.load(), 0) << "a COM reference was not given back";
        EXPECT_FALSE(made_off_mta.load()) << "COM was used outside the multithreaded apartment";
    }
    bool start(const std::string& id) { return capture.start(id, sink.samples_fn(), sink.stopped_fn()); }
};

TEST_F(Wasapi, ListsPluggedInEndpointsWithNamesAndIds) {
    headset.state = DEVICE_STATE_UNPLUGGED;
    hdmi.state = DEVICE_STATE_DISABLED;
    // Listing joins the multithreaded apartment on a thread of its own, whatever the caller's apartment.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto all = capture.list();
    CoUninitialize();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "{mic}");
    EXPECT_EQ(all[0].name, "Desk Microphone");
    EXPECT_EQ(all[1].id, "out:{speakers}");
    EXPECT_EQ(all[1].name, "PC sound: Speakers");

    make_hr = REGDB_E_CLASSNOTREG;
    EXPECT_TRUE(capture.list().empty());
}

// Each mix format is mixed to the mean of its channels at full scale 1.0, at the format's own rate, from an
// event-driven shared-mode stream with the 200 ms buffer.
TEST_F(Wasapi, MicrophoneDeliversEachMixFormatAtFullScale) {
    struct row {
        const char* what;
        std::vector<uint8_t> format;
        bool is_float;
        int channels, bits;
        double rate;
    };
    const row rows[] = {
        {"float", plain_format(WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000), true, 2, 32, 48000},
        {"extensible float", extensible_format(true, 6, 32, 96000), true, 6, 32, 96000},
        {"16-bit", plain_format(WAVE_FORMAT_PCM, 1, 16, 16000), false, 1, 16, 16000},
        {"24-bit", extensible_format(false, 2, 24, 44100), false, 2, 24, 44100},
        {"32-bit integer", extensible_format(false, 2, 32, 22050), false, 2, 32, 22050},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mic.format = r.format;
        sink.samples.clear();
        sink.rates.clear();
        ASSERT_TRUE(start("{mic}")) << capture.error;
        EXPECT_EQ(capture.name, "Desk Microphone");
        {
            std::lock_guard<std::mutex> l(mic.m);
            EXPECT_EQ(mic.mode, AUDCLNT_SHAREMODE_SHARED);
            EXPECT_EQ(mic.flags, DWORD(AUDCLNT_STREAMFLAGS_EVENTCALLBACK));
            EXPECT_EQ(mic.buffer, 2'000'000);
            EXPECT_NE(mic.event, nullptr);
            EXPECT_TRUE(mic.started);
        }
        // Frame values: 0.5 on the first channel and -0.25 on the others, then the reverse; the mean is exact.
        std::vector<double> v;
        for (int f = 0; f < 4; f++)
            for (int c = 0; c < r.channels; c++) v.push_back((c == 0) == (f % 2 == 0) ? 0.5 : -0.25);
        mic.feed(encode(r.is_float, r.channels, r.bits, v));
        ASSERT_TRUE(sink.wait([&] { return sink.samples.size() >= 4; }));
        for (int f = 0; f < 4; f++) {
            const double first = f % 2 == 0 ? 0.5 : -0.25, rest = f % 2 == 0 ? -0.25 : 0.5;
            EXPECT_NEAR(sink.samples[f], (first + rest * (r.channels - 1)) / r.channels, 1e-6) << "frame " << f;
        }
        EXPECT_EQ(sink.rates.front(), r.rate);
        capture.stop();
        std::lock_guard<std::mutex> l(mic.m);
        EXPECT_TRUE(mic.stopped);
        EXPECT_TRUE(sink.stops.empty()) << "stop must not call on_stopped";
    }
}

// A step of an endpoint (the microphone, or with loopback the speakers) told to fail with a code, and the
// message the user gets for it.
struct refusal {
    const char* what;
    bool loopback;
    HRESULT endpoint::*step;
    HRESULT hr;
    std::string message;
};

// The system's refusals in the user's words; a failed start calls no callback and gives back every reference.
// The PC's own sound says why it cannot be captured in words, the code number last (for support); a code
// with no words keeps the step and the number.
TEST_F(Wasapi, RefusalsGiveTheUsersMessages) {
    const refusal rows[] = {
        {"privacy settings", false, &endpoint::activate_hr, E_ACCESSDENIED,
         "Windows is blocking the microphone. Open Settings, Privacy & security, Microphone, turn on microphone "
         "access and \"Let desktop apps access your microphone\", then press Start."},
        {"held exclusively", false, &endpoint::init_hr, AUDCLNT_E_DEVICE_IN_USE,
         "Another program has the microphone to itself (Zoom, OBS). Close it, then press Start."},
        {"mix format", false, &endpoint::format_hr, E_OUTOFMEMORY,
         "The microphone could not start (format, Windows error 0x8007000E)."},
        {"initialise", false, &endpoint::init_hr, AUDCLNT_E_WRONG_ENDPOINT_TYPE,
         "The microphone could not start (start, Windows error 0x88890003)."},
        {"capture service", false, &endpoint::service_hr, AUDCLNT_E_WRONG_ENDPOINT_TYPE,
         "The microphone could not start (read, Windows error 0x88890003)."},
        {"start", false, &endpoint::start_hr, AUDCLNT_E_NOT_INITIALIZED,
         "The microphone could not start (run, Windows error 0x88890001)."},
        {"vanished while opened", false, &endpoint::activate_hr, AUDCLNT_E_DEVICE_INVALIDATED, k_no_mic},
        {"no loopback (what Wine's Core Audio gives)", true, &endpoint::service_hr, AUDCLNT_E_WRONG_ENDPOINT_TYPE,
         "This PC's sound cannot be captured: the driver of this output does not let Windows record what it plays "
         "(Windows error 0x88890003)."},
        {"held exclusively", true, &endpoint::init_hr, AUDCLNT_E_DEVICE_IN_USE,
         "This PC's sound cannot be captured: another program has the device to itself. Close it, then press "
         "Start (Windows error 0x8889000A)."},
        {"privacy or policy", true, &endpoint::activate_hr, E_ACCESSDENIED,
         "This PC's sound cannot be captured: a privacy setting or the administrator's policy keeps programs off "
         "the device (Windows error 0x80070005)."},
        {"audio service stopped", true, &endpoint::start_hr, AUDCLNT_E_SERVICE_NOT_RUNNING,
         "This PC's sound cannot be captured: the Windows Audio service is not running (Windows error 0x88890010)."},
        {"a code with no words", true, &endpoint::init_hr, AUDCLNT_E_BUFFER_TOO_LARGE,
         "The PC's sound could not be captured (start, Windows error 0x88890006)."},
    };
    for (const refusal& r : rows) {
        SCOPED_TRACE(r.what);
        devices.all = {&mic, &speakers};
        endpoint& ep = r.loopback ? speakers : mic;
        ep.*r.step = r.hr;
        EXPECT_FALSE(start(r.loopback ? "out:" : ""));
        EXPECT_EQ(capture.error, r.message);
        EXPECT_FALSE(capture.running.load());
        EXPECT_EQ(g_refs.load(), 0);
        ep.*r.step = S_OK;
    }
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_TRUE(sink.stops.empty());

    make_hr = REGDB_E_CLASSNOTREG;
    EXPECT_FALSE(start(""));
    EXPECT_EQ(capture.error, "The microphone could not start (audio devices, Windows error 0x80040154).");
}

TEST_F(Wasapi, SoundErrorsHaveWords) {
    // Every code a user may meet has words, and none of them is a bare number.
    for (HRESULT hr : {AUDCLNT_E_WRONG_ENDPOINT_TYPE, AUDCLNT_E_DEVICE_IN_USE, AUDCLNT_E_EXCLUSIVE_MODE_ONLY,
                       AUDCLNT_E_DEVICE_INVALIDATED, HRESULT(0x80070490), AUDCLNT_E_RESOURCES_INVALIDATED,
                       AUDCLNT_E_SERVICE_NOT_RUNNING, AUDCLNT_E_ENDPOINT_CREATE_FAILED, AUDCLNT_E_UNSUPPORTED_FORMAT,
                       AUDCLNT_E_CPUUSAGE_EXCEEDED, AUDCLNT_E_NOT_INITIALIZED, E_ACCESSDENIED, E_OUTOFMEMORY,
                       REGDB_E_CLASSNOTREG, E_NOINTERFACE}) {
        const std::string words = morvel_wasapi_meaning(hr);
        EXPECT_GT(words.size(), 15u) << std::hex << hr;
        EXPECT_EQ(words.find("0x"), std::string::npos) << words;
    }
    EXPECT_EQ(morvel_wasapi_meaning(E_FAIL), "");
}

TEST_F(Wasapi, FormatsItCannotReadAreRefused) {
    for (auto format : {plain_format(WAVE_FORMAT_PCM, 2, 8, 44100), plain_format(WAVE_FORMAT_IEEE_FLOAT, 2, 64, 48000),
                        extensible_format(true, 2, 16, 48000), plain_format(WAVE_FORMAT_PCM, 0, 16, 48000)}) {
        mic.format = format;
        EXPECT_FALSE(start("{mic}"));
        EXPECT_EQ(capture.error, "The microphone could not start (an unknown sound format, Windows error 0x80004005).");
        EXPECT_FALSE(mic.initialized);
    }
}

TEST_F(Wasapi, MissingDevicesAndGoneIdsFallBackToTheDefault) {
    // An id of a device that was pulled out, of one that was never there, and of an output asked for as a
    // microphone: the default microphone (the first plugged-in one) is captured, and its name tells.
    headset.state = DEVICE_STATE_UNPLUGGED;
    for (const char* id : {"{headset}", "{nothing}", "{speakers}"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(start(id)) << capture.error;
        EXPECT_EQ(capture.name, "Desk Microphone");
        capture.stop();
    }
    // Still listed as plugged in, but the system can no longer make a stream on it.
    headset.state = DEVICE_STATE_ACTIVE;
    headset.init_hr = AUDCLNT_E_ENDPOINT_CREATE_FAILED;
    devices.all = {&mic, &headset, &hdmi, &speakers};
    ASSERT_TRUE(start("{headset}")) << capture.error;
    EXPECT_EQ(capture.name, "Desk Microphone");
    capture.stop();
    // "out:" alone: the default output, by loopback.
    ASSERT_TRUE(start("out:")) << capture.error;
    EXPECT_EQ(capture.name, "HDMI Output");
    capture.stop();

    devices.all = {&speakers};
    EXPECT_FALSE(start(""));
    EXPECT_EQ(capture.error, k_no_mic);
    devices.all = {&mic};
    EXPECT_FALSE(start("out:"));
    EXPECT_EQ(capture.error, "No speakers or headphones found on this computer.");
}

// Loopback: the loopback flag and a 2 s buffer, no event; a quiet output sends nothing and the silence is
// made up from the clock (the stall that ends a microphone does not end it); a packet's sound comes through.
TEST_F(Wasapi, LoopbackOfAQuietOutputKeepsTheClockMoving) {
    ASSERT_TRUE(start("out:{speakers}")) << capture.error;
    EXPECT_EQ(capture.name, "Speakers");
    {
        std::lock_guard<std::mutex> l(speakers.m);
        EXPECT_EQ(speakers.mode, AUDCLNT_SHAREMODE_SHARED);
        EXPECT_EQ(speakers.flags, DWORD(AUDCLNT_STREAMFLAGS_LOOPBACK));
        EXPECT_EQ(speakers.buffer, 20'000'000);
        EXPECT_EQ(speakers.event, nullptr);
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.wait([&] { return sink.samples.size() >= 48000 * 5 / 2; }, 20s));  // 2.5 s of quiet
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    {
        std::lock_guard<std::mutex> l(sink.m);
        for (float s : sink.samples) ASSERT_EQ(s, 0.0f);
        EXPECT_LE(double(sink.samples.size()), 48000 * (took + 0.05)) << "more silence made up than time passed";
        EXPECT_TRUE(sink.stops.empty());
        EXPECT_TRUE(capture.running.load());
        sink.samples.clear();
    }
    speakers.feed(encode(true, 2, 32, {0.5, 0.5, 0.25, 0.25}));
    ASSERT_TRUE(sink.wait([&] {
        for (size_t i = 0; i + 1 < sink.samples.size(); i++)
            if (sink.samples[i] == 0.5f && sink.samples[i + 1] == 0.25f) return true;
        return false;
    }));
}

// The device vanishing mid-stream, in each way the system shows it: the stop message once, the capture shows
// as stopped, and every reference is given back; a new start opens the default device.
TEST_F(Wasapi, ALostDeviceEndsTheCaptureWithTheStopMessage) {
    struct row {
        const char* what;
        HRESULT endpoint::*read;
    };
    for (const row& r : {row{"packet size", &endpoint::size_hr}, row{"buffer", &endpoint::buffer_hr},
                         row{"no packets any more", nullptr}}) {
        SCOPED_TRACE(r.what);
        sink.stops.clear();
        ASSERT_TRUE(start("{mic}")) << capture.error;
        mic.feed(encode(true, 2, 32, {0.1, 0.1}));
        ASSERT_TRUE(sink.wait([&] { return !sink.samples.empty(); }));
        if (r.read) {
            std::lock_guard<std::mutex> l(mic.m);
            mic.*r.read = AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (r.read == &endpoint::buffer_hr) mic.feed(encode(true, 2, 32, {0.1, 0.1}));
        ASSERT_TRUE(sink.wait([&] { return !sink.stops.empty(); }));
        EXPECT_EQ(sink.stops, std::vector<std::string>{k_lost});
        for (int i = 0; i < 500 && capture.running.load(); i++) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(capture.running.load());
        capture.stop();
        EXPECT_EQ(g_refs.load(), 0);
        if (r.read) mic.*r.read = S_OK;
        std::lock_guard<std::mutex> l(mic.m);
        mic.packets.clear();
    }
    mic.state = DEVICE_STATE_NOTPRESENT;
    ASSERT_TRUE(start("{mic}")) << capture.error;
    EXPECT_EQ(capture.name, "Headset Microphone");
}

// A microphone that keeps sending packets, quiet ones included, is not taken for gone however long it is quiet.
TEST_F(Wasapi, AQuietMicrophoneIsNotTakenForGone) {
    ASSERT_TRUE(start("{mic}")) << capture.error;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        packet p = encode(true, 2, 32, std::vector<double>(960, 0.3));
        p.silent = true;
        mic.feed(std::move(p));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(capture.running.load());
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_TRUE(sink.stops.empty());
    ASSERT_FALSE(sink.samples.empty());
    for (float s : sink.samples) ASSERT_EQ(s, 0.0f) << "a packet marked silent is silence";
}

// The stall that ends a silent microphone is timed on the clock of the time the PC was awake: after a
// sleep (that clock stood still, however long the night) the first polls find nothing and the capture
// goes on, while two seconds awake without a packet still end it. Wine cannot put the PC to sleep, so the
// awake clock is driven here.
TEST_F(Wasapi, ASleepIsNoStall) {
    std::atomic<uint64_t> awake{5000};
    std::atomic<int> reads{0};
    morvel_mic woken{morvel_capture_wasapi(
        [this](IMMDeviceEnumerator** out) {
            devices.AddRef();
            *out = &devices;
            return S_OK;
        },
        [&] {
            reads++;
            return awake.load();
        })};
    ASSERT_TRUE(woken.start("{mic}", sink.samples_fn(), sink.stopped_fn())) << woken.error;
    mic.feed(encode(true, 2, 32, {0.5, 0.5}));
    ASSERT_TRUE(sink.wait([&] { return sink.samples.size() == 1; }));
    // Resumed: the device is slow to send again, and polls find nothing for a while.
    auto poll = [&](int n) {
        const int until = reads.load() + n;
        return morvel_test::eventually([&] {
            HANDLE e;
            {
                std::lock_guard<std::mutex> l(mic.m);
                e = mic.event;
            }
            if (e) SetEvent(e);
            return reads.load() >= until;
        });
    };
    ASSERT_TRUE(poll(50));
    awake += 1900;
    ASSERT_TRUE(poll(5));
    mic.feed(encode(true, 2, 32, {0.25, 0.25}));
    ASSERT_TRUE(sink.wait([&] { return sink.samples.size() == 2; }));
    EXPECT_TRUE(woken.running.load());
    {
        std::lock_guard<std::mutex> l(sink.m);
        EXPECT_TRUE(sink.stops.empty());
    }
    // Two seconds awake without a packet: the device has gone.
    awake += 2001;
    ASSERT_TRUE(sink.wait([&] { return !sink.stops.empty(); }));
    EXPECT_EQ(sink.stops, std::vector<std::string>{k_lost});
    woken.stop();
}

}  // namespace
