// Fan-out of "sp" sound events (80 ms of 24 kHz sound each) to event-stream clients on loopback: how
// many events per second reach every client, and how much processor time the server side takes.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "web/events.h"
#include "web/server.h"
#include "web/transcript.h"

namespace {

constexpr int samples_per_event = 1920;  // 80 ms at 24 kHz
constexpr int events_per_round = 1000;   // below the per-client queue bound, so nobody is dropped

// The clock decides whose time is counted: the process clock sums all threads, the thread clock
// covers only the caller. Only differences between two readings are used.
double cpu_seconds(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

struct figures {
    double events_per_s = 0, cpu_cores = 0, send_us = 0;
};
// Keyed by client count. BM_fanout fills it and main prints from it once the benchmarks have
// finished, in ascending order of clients.
std::map<int, figures> results;

// Reads every client until each has seen `events` events (three line feeds per event).
void drain(const std::vector<int>& socks, long events, double& reader_cpu) {
    // The thread clock makes this the cost of the calling thread alone, so drain has to run on a
    // thread of its own for BM_fanout to subtract it.
    const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<long> newlines(socks.size(), 0);
    std::vector<pollfd> fds;
    for (int s : socks) fds.push_back({s, POLLIN, 0});
    const long want = events * 3;
    size_t done = 0;
    std::vector<char> buf(1 << 20);
    while (done < socks.size()) {
        if (poll(fds.data(), fds.size(), 10000) <= 0) break;  // nothing for 10 s: give up
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || newlines[i] >= want) continue;
            ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                // poll skips a negative descriptor and clears its revents, so a finished or closed
                // client is counted in done just once. The socket itself stays open in socks for
                // BM_fanout to close.
                fds[i].fd = -1;
                ++done;
                continue;
            }
            // Counting line feeds needs no parsing and still works when a recv ends in the middle
            // of an event.
            for (ssize_t k = 0; k < n; ++k) newlines[i] += buf[size_t(k)] == '\n';
            if (newlines[i] >= want) {
                fds[i].fd = -1;
                ++done;
            }
        }
    }
    reader_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
}

void BM_fanout(benchmark::State& state) {
    const int clients = int(state.range(0));
    morvel_server server;
    transcript_file transcript;
    morvel_event_senders senders(server, transcript);
    std::string why;
    server.local_only = true;
    if (!server.start(0, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<int> socks;
    const std::string rq = "GET /events?audio=1 HTTP/1.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
        const int s = int(os_connect_loopback(server.port).value);  // a descriptor here (benchmarks are Linux-only)
        send(s, rq.data(), rq.size(), MSG_NOSIGNAL);
        // The stream header ends in "retry: 1000\n\n"; it has no other blank line.
        std::string head;
        // Reading one byte at a time stops exactly at the end of the header, so its line feeds are
        // not left behind for drain to count as part of an event.
        char c;
        while (!head.ends_with("retry: 1000\n\n") && recv(s, &c, 1, 0) == 1) head += c;
        socks.push_back(s);
    }
    while (server.listeners() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<float> sound(samples_per_event);
    for (int i = 0; i < samples_per_event; ++i) sound[size_t(i)] = 0.3f * std::sin(0.05f * float(i));
    double wall = 0, server_cpu = 0, send_time = 0;
    long sent = 0;
    int id = 0;
    for (auto _ : state) {
        double reader_cpu = 0;
        const double p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        // The reader runs while events are being sent, so the clients' queues empty during the
        // round.
        std::thread reader([&] { drain(socks, events_per_round, reader_cpu); });
        for (int e = 0; e < events_per_round; ++e) {
            auto s0 = std::chrono::steady_clock::now();
            senders.sound(id++, sound.data(), sound.size());
            send_time += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        }
        // After the join reader_cpu is final and can be read without a lock, and dt covers
        // delivery to the clients as well as sending.
        reader.join();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // What remains is the server's threads plus this sending thread: 0.9 s for the process
        // less 0.3 s for the reader gives 0.6 s.
        server_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - reader_cpu;
        wall += dt;
        sent += events_per_round;
        state.SetIterationTime(dt);
    }
    // For example, 5000 events in 2 s of wall time with 0.05 s spent inside sound() give 2500
    // events per second and 10 us per send.
    figures f{double(sent) / wall, server_cpu / wall, send_time / double(sent) * 1e6};
    results[clients] = f;
    state.counters["events_per_s"] = f.events_per_s;
    state.counters["cpu_cores"] = f.cpu_cores;
    state.counters["send_us"] = f.send_us;
    server.stop();
    for (int s : socks) close(s);
}

}  // namespace

// Five iterations make 5000 events per client count, timed by the dt that BM_fanout reports.
BENCHMARK(BM_fanout)->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("cores %u\n", cores);
    for (const auto& [n, f] : results) {
        if (n == 50) continue;
        std::printf("events_per_s_%d %.0f\n", n, f.events_per_s);
    }
    // Looking up with count first keeps operator[] from adding an all-zero entry when the
    // 50-client run was filtered out or failed to start.
    if (results.count(50)) {
        const figures& f = results[50];
        std::printf("send_us_50 %.1f\n", f.send_us);
        std::printf("cpu_cores_50 %.2f\n", f.cpu_cores);
        // The share is of the whole machine: 0.8 cores busy out of 8 prints 0.100.
        // hardware_concurrency may return 0, hence the guard on the division.
        std::printf("cpu_share_50 %.3f\n", cores ? f.cpu_cores / cores : 0.0);
        std::printf("events_per_s_50 %.0f\n", f.events_per_s);
    }
    return 0;
}
