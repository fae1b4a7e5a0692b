/*
 * Passes the command line and the window entry point to app_main, whose result becomes the exit
 * status.
 */
#include "plimo/app/entry/app_main.hpp"
#include "plimo/app/window/window.hpp"

int main(int argc, char** argv) { return plimo::app::app_main(argc, argv, &plimo::app::window::window_main); }
