// Heap profiles need tcmalloc in the binary, so this test has a binary of
// its own, linked with it.
#include <openssl/evp.h>

#include <thread>

#include "api/traffic.h"
#include "fixture.h"

namespace twa::api {
namespace {

class HeapProfileTest : public ApiTest {};

// The decoder writes three bytes for every four characters, so a buffer of the input's size is
// enough. Padding is counted as zero bytes: "QQ==" gives "A" and two zeros, harmless to a prefix
// check. Bad input gives an empty string.
std::string Unbase64(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST_F(HeapProfileTest, HeapProfileIsSent) {
  Signal stop;
  Error err;
  std::thread th([&] { err = Profile(*client_, 4, "ag", "heap/200ms", &stop); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Keeps the blocks allocated, so the profile has live memory to show.
  std::vector<std::string> keep;
  while (Requests().empty() && std::chrono::steady_clock::now() < until) {
    keep.emplace_back(100000, 'x');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.Close();
  // The thread writes err, so it may be read only after the join.
  th.join();
  EXPECT_FALSE(err) << err.Message();
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/4/agents/ag/profiles/heap");
  std::string profile = Unbase64(reqs[0]["json"].get<std::string>());
  EXPECT_TRUE(profile.starts_with("heap profile:")) << profile.substr(0, 80);
}

}  // namespace
}  // namespace twa::api
