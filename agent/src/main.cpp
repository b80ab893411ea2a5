// The Tavrel agent: a tray application whose one window shows the page built into it.
#include <memory>

#include "host/translations.hpp"
#include "shell/setup/setup.hpp"

int main(int argc, char** argv) {
  // Before anything can show a text: the language is decided once per run.
  tavrel::agent::install_compiled_translations();
  return tavrel::shell::run_agent(
      argc, argv, tavrel::shell::agent_registration(std::make_shared<tavrel::shell::AgentState>()));
}
