#pragma once

// The setup step and the dispatcher as the program registers them with the shell.

#include "shell/run_agent.hpp"
#include "state/shared.hpp"

namespace tavrel::shell {

// The agent's application-wide state, filled by the setup step and read by every command.
struct AgentState {
  agent::SharedPtr shared;
  agent::AppPtr app;
};

// The registration of the real agent: its dispatcher and its setup step.
AgentRegistration agent_registration(const std::shared_ptr<AgentState>& state);

// The setup step, in its order, on the main thread.
Status setup(bool start_hidden, GtkShell& shell, AgentState& state);

}  // namespace tavrel::shell
