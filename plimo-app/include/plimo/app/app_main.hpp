#pragma once

namespace plimo::app {

// Parses the command line and runs the chosen face of the program; gives the exit status.
int app_main(int argc, char** argv);

}  // namespace plimo::app
