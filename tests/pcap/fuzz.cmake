# libFuzzer target for the frame decoder (see twa_fuzz):
#   ./build-fuzz/tests/pcap/fuzz_pcap_decoder -max_len=512 fuzz/corpus/pcap_decoder
set(_src ${PROJECT_SOURCE_DIR}/src)
twa_fuzz(fuzz_pcap_decoder
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_decoder.cc ${_src}/pcap/packet.cc ${_src}/pcap/netaddr.cc
       ${_src}/base/format.cc ${_src}/base/printable.cc)
# The filter memo against libpcap's interpreter:
#   ./build-fuzz/tests/pcap/fuzz_filter_memo -max_len=256 fuzz/corpus/filter_memo
twa_fuzz(fuzz_filter_memo
  SRCS ${CMAKE_CURRENT_LIST_DIR}/fuzz_filter_memo.cc ${_src}/pcap/filtermemo.cc
  LIBS ${TWA_PCAP_LIB})
