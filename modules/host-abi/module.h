#pragma once
// What a module source declares about itself: module information, parameters, init and exit.
// The finishing tool adds the rest (version records, exports, the module record, the signature).

#include "image/format/types.h"

struct module_record;     // the host's record; the finishing tool defines this module's one
struct param_ops;         // the host's parameter operations

extern "C" module_record __this_module;
extern "C" const param_ops param_ops_int;

// Layout of a __param record as the host reads it.
struct module_param {
    const char *name;
    module_record *owner;
    const param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    void *arg;
};
static_assert(sizeof(module_param) == 40);

#define KI_CAT2(a, b) a##b
#define KI_CAT(a, b) KI_CAT2(a, b)

#define KI_MODINFO(key, value)                                                               \
    [[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static const char KI_CAT(        \
        ki_modinfo_, __COUNTER__)[] = key "=" value

#define KI_MODULE_LICENSE(text) KI_MODINFO("license", text)
#define KI_MODULE_DESCRIPTION(text) KI_MODINFO("description", text)
#define KI_MODULE_AUTHOR(text) KI_MODINFO("author", text)
#define KI_MODULE_ALIAS(text) KI_MODINFO("alias", text)

// An int parameter: the host sets `var` from the load arguments before init runs.
#define KI_MODULE_PARAM_INT(var, permission, text)                                           \
    KI_MODINFO("parmtype", #var ":int");                                                     \
    KI_MODINFO("parm", #var ":" text);                                                       \
    static const char ki_param_name_##var[] = #var;                                          \
    [[gnu::section("__param"), gnu::used, gnu::aligned(8)]] static const module_param         \
        ki_param_##var = {ki_param_name_##var, &__this_module, &param_ops_int, permission, -1, \
                          0, &var}

// The host enters the module through these two names, which the module record points at.
#define KI_MODULE_INIT(fn) extern "C" int init_module(void) __attribute__((alias(#fn)))
#define KI_MODULE_EXIT(fn) extern "C" void cleanup_module(void) __attribute__((alias(#fn)))
