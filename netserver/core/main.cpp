/*
 * Passes the command line to tarndMain and returns its result as the exit status.
 */
#include "tarnd.h"

int main(int argc, char **argv) {
    return tarndMain(argc, argv);
}
