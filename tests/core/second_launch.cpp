// The launcher program as a second launch runs it: with another instance running it hands over
// and ends with status 0.
#include "lib.hpp"

#include <unistd.h>

int main()
{
    // Should it ever become the running instance, it must not outlive the test.
    ::alarm(60);
    return quenmark_lib::run();
}
