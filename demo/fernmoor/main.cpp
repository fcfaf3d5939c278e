// Lanterns Below: the game's entry point. Until the engine's window and frame
// loop exist it only starts the core runtime and reports the build.
#include "core/logger.h"
#include "core/util.h"

int main(void)
{
    log_init(NULL, LOG_STDIO);
    log_msg("Lanterns Below, engine build %s\n", build_date);
    exit_cleanup_run(0);
    return 0;
}
