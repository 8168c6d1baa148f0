# Web server, event stream and senders, transcripts, LAN addresses and QR codes.
add_library(morvel_server_lib STATIC
  src/server.cpp src/events.cpp src/transcript.cpp src/net.cpp src/qr.cpp
  src/os/sockets.cpp src/os/adapters.cpp)
target_link_libraries(morvel_server_lib PUBLIC Threads::Threads)
