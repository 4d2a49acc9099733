#pragma once
// The commands that pages call, and the reading of their arguments.

#include <string>

#include "shell/shell.h"
#include "src/json_value.h"

namespace velmora {

// Handles an admitted page call; false when the command is not the program's.
// Main thread.
bool invoke_handler(const shell::App& app, shell::Invoke& call);

// The rejection text for an argument: "invalid args `key` for command `cmd`: message".
std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& message);

// The argument `key` of a call's parsed argument object, or the rejection
// text: a missing key, an argument value that is not an object, or the reader's
// message when the text did not parse.
Result<const JsonValue*> argument(const Result<JsonValue>& args, const std::string& command,
                                  const std::string& key);

}  // namespace velmora
