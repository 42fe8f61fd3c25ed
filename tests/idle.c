/* A program that is not okaygate and does nothing until it is ended: a
   foreign process for the probe's tests under emulation. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
