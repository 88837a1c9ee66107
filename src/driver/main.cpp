/*
 * Initialises the console through the platform layer, then hands every argument to driver::run.
 */
#include "driver.h"
#include "platform.h"

int main(int argc, char** argv) {
    platform::console_init();
    driver::run(argc, argv);
}
