# Web server, event stream and senders, transcripts, LAN addresses and QR codes.
add_library(morvel_server_lib STATIC
  src/server.cpp src/events.cpp src/transcript.cpp src/net.cpp src/qr.cpp
  src/os/sockets.cpp src/os/adapters.cpp)
target_link_libraries(morvel_server_lib PUBLIC Threads::Threads)

morvel_add_test(test_qr tests/test_qr.cpp LIBS morvel_server_lib TIMEOUT 300)
morvel_add_test(test_net tests/test_net.cpp LIBS morvel_server_lib TIMEOUT 60)
morvel_add_test(test_transcript tests/test_transcript.cpp LIBS morvel_server_lib TIMEOUT 60)
morvel_add_test(test_server tests/test_server.cpp LIBS morvel_server_lib TIMEOUT 120)
morvel_add_test(test_events tests/test_events.cpp LIBS morvel_server_lib TIMEOUT 120)

morvel_add_bench(bench_events bench/bench_events.cpp LIBS morvel_server_lib)
