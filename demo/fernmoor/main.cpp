// Lanterns Below: the process entry point.
#include "demo/fernmoor/app.h"

int main(int argc, char **argv, char **envp)
{
    return fernmoor_main(argc, argv, envp, nullptr);
}
