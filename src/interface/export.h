// Entry points are the only symbols the shared library exports; everything else is
// built with hidden visibility.
#ifndef LUMBRA_INTERFACE_EXPORT_H
#define LUMBRA_INTERFACE_EXPORT_H

#define LUMBRA_ENTRY extern "C" __attribute__((visibility("default")))

#endif
