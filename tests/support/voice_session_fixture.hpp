#pragma once
// A test fixture for one speech provider against its local peer: a fresh peer (and the endpoint variable that
// points at it) per start, an agent configured by the provider's fixture, and connect/open helpers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/voice.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {

template <class Peer, class Agent>
class VoiceSessionFixture : public ::testing::Test {
 protected:
  VoiceSessionFixture(std::string endpoint_env, std::string default_persona)
      : endpoint_env_(std::move(endpoint_env)), default_persona_(std::move(default_persona)) {}

  // The provider's own agent settings (key, voice, ...).
  virtual void configure(Agent& agent) = 0;

  void start(typename Peer::Options options = {}) {
    env.reset();  // restores the variable before the next peer sets it
    peer.reset();
    peer = std::make_unique<Peer>(std::move(options));
    env = std::make_unique<ScopedEnv>(endpoint_env_.c_str(), peer->endpoint().c_str());
    agent = std::make_shared<Agent>();
    configure(*agent);
    agent->tls.extra_trust_anchor_file = peer->ca_file();
  }
  voice::ConnectResult connect(std::optional<std::string> persona = std::nullopt, std::string context = "") {
    return kit::run_sync(agent->connect(registry, persona.value_or(default_persona_), std::move(context)));
  }
  std::shared_ptr<voice::VoiceSession> open(typename Peer::Options options = {}) {
    start(std::move(options));
    auto r = connect();
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? *r : nullptr;
  }

  std::unique_ptr<Peer> peer;
  std::unique_ptr<ScopedEnv> env;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();

 private:
  std::string endpoint_env_;
  std::string default_persona_;
};

}  // namespace ostrel::testing
