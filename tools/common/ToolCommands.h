// A tool's command words: the first word that is not an option names what the
// tool does (talix-offers list, talix-discoveryctl rebuild), the words after it
// are that command's arguments.
//
// A tool lists its commands once, in a table; SelectCommand reads the words
// with it and gives the usage errors every such tool words alike. What the
// arguments mean, and how the command goes with the options, stays the tool's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TalixTools {

// One command of a tool.
template <class Command>
struct tCommandWord {
  const char* word;  // "list"
  Command command;   // what the word selects
  size_t minArguments;
  size_t maxArguments;
  // The arguments as the count error names them ("<word> takes <arguments>");
  // nullptr for a command that takes none ("takes no argument").
  const char* arguments;

  bool Takes(size_t count) const { return count >= minArguments && count <= maxArguments; }
};

// The words as a choice in a message: "a", "a or b", "a, b or c".
std::string ListOfChoices(const std::vector<std::string>& words);

// The entry of table for word; nullptr when the tool has no such command.
template <class Command, size_t N>
const tCommandWord<Command>* FindCommandWord(const tCommandWord<Command> (&table)[N],
                                             const std::string& word) {
  for (const tCommandWord<Command>& entry : table)
    if (word == entry.word) return &entry;
  return nullptr;
}

// Reads words (the words that are not options, the command first) with table:
// sets command to the one the first word names and checks how many words
// follow it. Gives the usage error (no command, an unknown one, a wrong number
// of arguments), empty when the words fit; command is set whenever the first
// word is known.
template <class Command, size_t N>
std::string SelectCommand(const tCommandWord<Command> (&table)[N],
                          const std::vector<std::string>& words, Command& command) {
  if (words.empty()) {
    std::vector<std::string> choices;
    for (const tCommandWord<Command>& entry : table) choices.emplace_back(entry.word);
    return "no command given (" + ListOfChoices(choices) + ")";
  }
  const std::string& word = words.front();
  const tCommandWord<Command>* entry = FindCommandWord(table, word);
  if (!entry) return "unknown command '" + word + "'";
  command = entry->command;
  if (!entry->Takes(words.size() - 1))
    return word + " takes " + (entry->arguments ? entry->arguments : "no argument");
  return std::string();
}

}  // namespace TalixTools
