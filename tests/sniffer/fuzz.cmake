# libFuzzer target for reassembly + the stream reader (see twa_fuzz):
#   ./build-fuzz/tests/sniffer/fuzz_reassembly fuzz/corpus/reassembly
# The worker and the sniffer (which log) stay out of it.
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_reassembly
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_reassembly.cc ${_src}/sniffer/reassembly.cc ${_src}/sniffer/reader.cc
       ${_src}/sniffer/packet_queue.cc ${_src}/base/futex.cc
       ${_src}/pcap/packet.cc ${_src}/pcap/netaddr.cc ${_src}/base/format.cc ${_src}/base/printable.cc
       ${_src}/base/fault.cc ${_src}/base/membudget.cc
  LIBS pcap)
