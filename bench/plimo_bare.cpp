// The program without the window face, the reference of window_bench's start-up comparison.
#include "plimo/app/entry/app_main.hpp"

int main(int argc, char** argv) { return plimo::app::app_main(argc, argv); }
