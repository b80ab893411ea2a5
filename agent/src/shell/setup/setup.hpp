#pragma once

// The setup step and the dispatcher as the program registers them with the shell.

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/gtk/instance_lock.hpp"
#include "shell/gtk/run_agent.hpp"
#include "state/shared.hpp"

namespace tavrel::shell {

// The agent's application-wide state, filled by the setup step and read by every command.
struct AgentState {
  agent::SharedPtr shared;
  agent::AppPtr app;
  // Held for the life of the process: one agent per data folder, and its ear for a second start
  // that shares the folder but not the desktop session.
  InstanceLock data_lock;
  std::unique_ptr<InstanceSignal> data_signal;
};

// Takes the data folder for this process before anything in it is read: its lock, and its ear
// for a second start, which calls `show_window` on the main thread. false: another agent holds
// it; that one has been asked to show its window, and one line says whether it did.
Result<bool> take_data_folder(const std::filesystem::path& data_dir,
                              std::function<void()> show_window, AgentState& state);

// The registration of the real agent: its dispatcher and its setup step.
AgentRegistration agent_registration(const std::shared_ptr<AgentState>& state);

// The setup step, in its order, on the main thread. A start that finds the data folder in use
// by another agent asks that one to show its window, says so in one line and ends with 0.
Status setup(bool start_hidden, GtkShell& shell, AgentState& state);

}  // namespace tavrel::shell
