#pragma once
// On the host the routines keep their C++ names in namespace rt, beside the host's C library,
// so tests call rt::memmove and the host's own memmove stays the host's.
