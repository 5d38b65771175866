// The one symbol libhubpanel.so offers: the launcher looks it up by name.
#include "hubpanel.h"

extern "C" __attribute__((visibility("default"))) int hubpanel_main(void)
{
    return hubpanel::main();
}
