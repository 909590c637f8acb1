#include "ToolCommands.h"

namespace TalixTools {

// Joins words for usage messages; an empty list gives an empty text.
std::string ListOfChoices(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

}  // namespace TalixTools
