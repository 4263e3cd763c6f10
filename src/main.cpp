/*
 * Entry point: returns the exit code of the launcher's run.
 */
#include "lib.hpp"

int main()
{
    return quenmark_lib::run();
}
