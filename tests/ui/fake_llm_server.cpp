// The stand-in LLM service as a program, for tests that are not C++ (the browser tests).
// Prints its base URL on the first line of standard output, then reads one command per line
// from standard input until it closes:
//   text <JSON string>                     queue a reply with that text block
//   error <status> <type> <message...>     queue an error reply
//   count                                  print the number of requests received
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/fakes/fake_llm.h"

int main() {
  pevrax::fakes::FakeLLM llm;
  std::cout << llm.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "text") {
      std::string rest;
      std::getline(in, rest);
      auto text = nlohmann::json::parse(rest, nullptr, false);
      if (!text.is_string()) {
        std::cerr << "fake_llm_server: text needs a JSON string\n";
        continue;
      }
      llm.QueueText(text.get<std::string>());
    } else if (cmd == "error") {
      int status = 500;
      std::string type, message;
      in >> status >> type;
      std::getline(in, message);
      if (!message.empty() && message.front() == ' ') message.erase(0, 1);
      llm.QueueError(status, type, message);
    } else if (cmd == "count") {
      std::cout << llm.Requests().size() << std::endl;
    } else if (!cmd.empty()) {
      std::cerr << "fake_llm_server: unknown command " << cmd << "\n";
    }
  }
  return 0;
}
