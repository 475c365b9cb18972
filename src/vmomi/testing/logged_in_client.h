// The client that the tests of the vSphere client and of the watch loop start
// from: logged in over the scripted transport. Header-only.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vmomi/connector.h"
#include "vmomi/testing/fake_caller.h"

namespace vmomi::fake {

// A client logged in as "root" with `password` and the locale en_US over a
// FakeCaller on `host`, whose clock it measures deadlines on; the two start-up
// requests are answered from the fixtures and then forgotten. A failed login
// fails the test and leaves `client` null.
struct LoggedInClient {
  explicit LoggedInClient(const std::string& password = "") {
    host.script = {Response("RetrieveServiceContent.xml"), Response("Login.xml")};
    auto c = Connect(std::make_unique<FakeCaller>(host), "root", password, "en_US", host.clock);
    EXPECT_TRUE(c) << c.error().text;
    if (c) client = std::move(*c);
    host.sent.clear();
  }

  ScriptedHost host;
  std::unique_ptr<VimClient> client;
};

}  // namespace vmomi::fake
