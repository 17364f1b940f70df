#pragma once
// The user at a terminal: questions on standard error, answers from standard input when it is a
// terminal. The Access Secret is read with the echo off, and the echo comes back however the
// reading ends, a Ctrl-C included.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dustel::setup {

/// Asks `prompt` and returns the line typed, without its newline; nothing at the end of input.
using Ask = std::function<std::optional<std::string>(std::string_view prompt)>;

/// Whether standard input is a terminal, where the user can be asked.
bool on_terminal();

/// Asks on the terminal and reads a line as typed.
std::optional<std::string> ask_line(std::string_view prompt);

/// Asks on the terminal and reads a line with the echo off.
std::optional<std::string> ask_hidden(std::string_view prompt);

}  // namespace dustel::setup
