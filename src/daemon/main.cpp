#include "common/log.hpp"

int main() {
  ov::log::init_logging();
  return 0;
}
