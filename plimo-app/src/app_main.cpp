#include "plimo/app/app_main.hpp"

namespace plimo::app {

int app_main(int, char**) { return 0; }

}  // namespace plimo::app
