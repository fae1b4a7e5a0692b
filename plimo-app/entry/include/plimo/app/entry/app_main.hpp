#pragma once
// The program's main function: parse the command line, set up the logging that the chosen face
// needs, run that face and turn its outcome into the exit status.
#include <string>
#include <vector>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/tasks/task.hpp"

namespace plimo::app {

// The window application, given by the program that has one (plimo-app-window); without it the
// command line without a subcommand ends with a "not in this build" error.
using WindowFace = TaskResult (*)(const Cli& cli);

// Parses the command line and runs the chosen face of the program; gives the exit status.
int app_main(int argc, char** argv, WindowFace window_face = nullptr);

// What standard error receives for a failed face: "Error: " and the text; with causes an empty
// line, "Caused by:" and one line per cause (a single one indented by four spaces, several
// numbered from 0 in five columns and ": "). Ends with a line end.
std::string error_report(const TaskError& e);

}  // namespace plimo::app
