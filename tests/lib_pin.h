// tests/lib_pin: keep the libraries loaded so far for the rest of the process.
//
// glfwTerminate unloads the GL driver, and LeakSanitizer then reports the
// driver's own caches, still held by its globals, as leaks of an unknown
// module that no suppression can name. Call once a GL context exists.
#pragma once

#include <dlfcn.h>
#include <link.h>

inline void lib_pin_loaded(void)
{
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *) {
            if (info->dlpi_name && info->dlpi_name[0])
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        NULL);
}
