#include "plimo/app/entry/app_main.hpp"

int main(int argc, char** argv) { return plimo::app::app_main(argc, argv); }
