// A fake API over HTTPS (trusted through SSL_CERT_FILE) shared by the API
// tests, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "api/client.h"
#include "log/log.h"
#include "testpeers.h"
#include "testutil/log_capture.h"

namespace twa::api {

using namespace testpeers;

using CaptureSink = testutil::LogCapture;

// A fake API over HTTPS that the process trusts through SSL_CERT_FILE.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new Certs();
    ASSERT_TRUE(certs_->Make(dir_->Path()));
    api_ = new FakeApi();
    // Both loopback addresses, as the client dials "localhost".
    ASSERT_TRUE(api_->Start(dir_->Path(), certs_, "127.0.0.1,::1"));
    setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
    ASSERT_FALSE(xnet::NetSetup("", false, false));
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete api_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    api_->ClearLog();
    api_->SetRoutes("{}");
    client_ = NewClient("tok123");
    client_->BaseURL = "https://localhost:" + std::to_string(api_->Port());
    client_->timeout = std::chrono::seconds(10);
  }
  std::vector<json> Requests() {
    std::vector<json> out;
    for (const auto& l : api_->Lines()) out.push_back(json::parse(l));
    return out;
  }

  std::shared_ptr<Client> client_;
  static inline TempDir* dir_ = nullptr;
  static inline Certs* certs_ = nullptr;
  static inline FakeApi* api_ = nullptr;
};

}  // namespace twa::api
