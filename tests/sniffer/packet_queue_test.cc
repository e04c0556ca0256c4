// The packet queue between the capture thread and a connection's worker:
// order and content of the copies, the capacity of 100 and the producer that
// waits when it is reached, quiet pushes that leave the worker asleep until
// Wake (or a full queue), the end marker, time-outs and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sniffer/internal/packet_queue.h"

namespace twa::sniffer {
namespace {

using Got = PacketQueue::Got;
using std::chrono::milliseconds;

// A packet whose payload lives in buf, which the caller scribbles over after
// the push, as libpcap reuses its buffer.
pcap::TcpPacket Packet(uint32_t seq, std::vector<uint8_t>& buf, const std::string& payload) {
  buf.assign(payload.begin(), payload.end());
  pcap::TcpPacket p;
  p.Seq = seq;
  p.AckSeq = seq + 7;
  p.IsRequest = true;
  p.Flags = pcap::TCP_ACK | pcap::TCP_PSH;
  p.Timestamp = pcap::PacketTime(std::chrono::nanoseconds(seq));
  p.Payload = {buf.data(), buf.size()};
  return p;
}

std::string PayloadOf(const pcap::TcpPacket& p) {
  return std::string(p.Payload.begin(), p.Payload.end());
}

// A worker stand-in: counts packets until the end marker.
struct CountingConsumer {
  explicit CountingConsumer(PacketQueue& queue) : q(queue) {
    th = std::thread([this] {
      pcap::TcpPacket* p = nullptr;
      while (q.Next(&p, milliseconds(0)) == Got::kPacket) ++got;
    });
  }
  ~CountingConsumer() {
    if (th.joinable()) Finish();
  }
  // Sends the end marker and waits for the consumer; the packets it counted.
  int Finish() {
    EXPECT_TRUE(q.PushEnd());
    th.join();
    return got.load();
  }
  void WaitFor(int n) {
    while (got.load() < n) std::this_thread::sleep_for(milliseconds(1));
  }
  void WaitUntilAsleep() {
    while (!q.ConsumerSleeps()) std::this_thread::sleep_for(milliseconds(1));
  }

  PacketQueue& q;
  std::atomic<int> got{0};
  std::thread th;
};

TEST(PacketQueue, CopiesComeOutInOrderWithTheirOwnPayload) {
  PacketQueue q;
  std::vector<uint8_t> buf;
  // Every way a small payload is copied, around the sizes that lie in the
  // slot itself, and buffers kept or freed; no two bytes alike nearby.
  std::vector<std::string> payloads = {"GET a\r\n", "SET b c\r\n"};
  for (size_t n : {0, 5000, 1, 70000, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 143, 144, 145, 4096}) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + n) % 90);
    payloads.push_back(s);
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_TRUE(q.Push(Packet(static_cast<uint32_t>(i), buf, payloads[i]), false));
    std::fill(buf.begin(), buf.end(), '#');
  }
  // What reassembly keeps must outlive the slot and its reuse.
  std::vector<std::pair<pcap::TcpPacket, std::string>> kept;
  // Twice round the ring, so that slots (and their buffers) are reused.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      pcap::TcpPacket* p = nullptr;
      ASSERT_EQ(q.Next(&p, milliseconds(0)), Got::kPacket);
      EXPECT_EQ(p->Seq, i);
      EXPECT_EQ(p->AckSeq, i + 7);
      EXPECT_TRUE(p->IsRequest);
      EXPECT_EQ(p->Flags, pcap::TCP_ACK | pcap::TCP_PSH);
      EXPECT_EQ(p->Timestamp.time_since_epoch().count(), static_cast<int64_t>(i));
      // Like a packet of the capture buffer, whoever keeps it clones it; a
      // large payload is the packet's own already, and a clone shares it.
      EXPECT_EQ(p->Saved, payloads[i].size() > 4096) << payloads[i].size();
      EXPECT_EQ(PayloadOf(*p), payloads[i]);
      if (round == 0 && i % 2 == 1) kept.emplace_back(p->Clone(), payloads[i]);
      if (round == 0) {
        ASSERT_TRUE(q.Push(Packet(static_cast<uint32_t>(i), buf, payloads[i]), false));
        std::fill(buf.begin(), buf.end(), '#');
      }
    }
  }
  EXPECT_TRUE(q.Empty());
  for (const auto& [p, want] : kept) EXPECT_EQ(PayloadOf(p), want);
}

TEST(PacketQueue, AHundredWaitThenTheProducerWaitsForRoom) {
  PacketQueue q;
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < PacketQueue::kCapacity; ++i) {
    ASSERT_TRUE(q.Push(Packet(i, buf, "p" + std::to_string(i)), true));
  }
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    std::vector<uint8_t> b;
    EXPECT_TRUE(q.Push(Packet(100, b, "p100"), false));
    pushed = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(pushed.load());
  // The consumer takes everything; the producer goes on on the way.
  for (uint32_t i = 0; i <= PacketQueue::kCapacity; ++i) {
    pcap::TcpPacket* p = nullptr;
    ASSERT_EQ(q.Next(&p, milliseconds(0)), Got::kPacket);
    EXPECT_EQ(p->Seq, i);
    EXPECT_EQ(PayloadOf(*p), "p" + std::to_string(i));
  }
  producer.join();
  EXPECT_TRUE(pushed.load());
}

TEST(PacketQueue, QuietPushesWaitForWake) {
  PacketQueue q;
  CountingConsumer consumer(q);
  consumer.WaitUntilAsleep();
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(Packet(i, buf, "q"), true));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(consumer.got.load(), 0);
  q.Wake();
  consumer.WaitFor(10);
  // A loud push wakes it at once.
  consumer.WaitUntilAsleep();
  ASSERT_TRUE(q.Push(Packet(10, buf, "l"), false));
  consumer.WaitFor(11);
  EXPECT_EQ(consumer.Finish(), 11);
}

TEST(PacketQueue, AFullQueueWakesASleepingConsumer) {
  PacketQueue q;
  CountingConsumer consumer(q);
  std::vector<uint8_t> buf;
  // Never a Wake: only the full queue gets the consumer going.
  for (uint32_t i = 0; i < 3 * PacketQueue::kCapacity; ++i) {
    ASSERT_TRUE(q.Push(Packet(i, buf, "f"), true));
  }
  EXPECT_EQ(consumer.Finish(), 3 * static_cast<int>(PacketQueue::kCapacity));
}

TEST(PacketQueue, TimeOutEndMarkerAndClose) {
  PacketQueue q;
  pcap::TcpPacket* p = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Next(&p, milliseconds(20)), Got::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(20));

  std::vector<uint8_t> buf;
  ASSERT_TRUE(q.Push(Packet(1, buf, "a"), false));
  ASSERT_TRUE(q.PushEnd());
  EXPECT_EQ(q.Next(&p, milliseconds(0)), Got::kPacket);
  EXPECT_EQ(q.Next(&p, milliseconds(0)), Got::kEnd);

  q.Close();
  EXPECT_FALSE(q.Push(Packet(2, buf, "b"), false));
  EXPECT_FALSE(q.PushEnd());
  EXPECT_EQ(q.Next(&p, milliseconds(0)), Got::kClosed);
}

TEST(PacketQueue, CloseReleasesAProducerWaitingForRoom) {
  PacketQueue q;
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < PacketQueue::kCapacity; ++i) ASSERT_TRUE(q.Push(Packet(i, buf, "c"), true));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = q.PushEnd() ? 1 : 0; });
  std::this_thread::sleep_for(milliseconds(20));
  q.Close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

// Many packets through a consumer that sleeps and wakes often (timers of
// 1 ms, as a worker with held-back data), with quiet and loud pushes mixed.
TEST(PacketQueue, EveryPacketArrivesOnceAndInOrderUnderLoad) {
  PacketQueue q;
  constexpr uint32_t kN = 200000;
  std::atomic<uint32_t> received{0};
  bool inOrder = true;
  std::thread consumer([&] {
    uint32_t want = 0;
    for (;;) {
      pcap::TcpPacket* p = nullptr;
      const Got g = q.Next(&p, want % 3 == 0 ? milliseconds(1) : milliseconds(0));
      if (g == Got::kTimeout) continue;
      if (g != Got::kPacket) break;
      if (p->Seq != want || p->Payload.size() != 1 + want % 300 ||
          p->Payload[0] != static_cast<uint8_t>(want)) {
        inOrder = false;
      }
      ++want;
      received = want;
    }
  });
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < kN; ++i) {
    std::string payload(1 + i % 300, static_cast<char>(i));
    const bool quiet = i % 5 != 0;
    ASSERT_TRUE(q.Push(Packet(i, buf, payload), quiet));
    if (i % 37 == 0) q.Wake();
  }
  ASSERT_TRUE(q.PushEnd());
  consumer.join();
  EXPECT_EQ(received.load(), kN);
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace twa::sniffer
