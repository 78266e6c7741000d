// System properties: an in-process key/value store.
//
// At the first access the store is seeded from the environment: a variable RAVLO_PROP_<name> sets the
// property whose key is <name> with every '_' read as '.', so RAVLO_PROP_vekmm_ravlo_enableoffload=1
// sets "vekmm.ravlo.enableoffload" to "1". property_set changes the store for the rest of the process.
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

namespace android {

// Copies the value (or default_value when unset, "" when that is null) into value, a buffer of
// PROPERTY_VALUE_MAX bytes; answers its length.
int property_get(const char* key, char* value, const char* default_value);
// Sets a property (a null or empty value removes it); 0 on success, -1 for a key or value too long.
int property_set(const char* key, const char* value);

}  // namespace android

using android::property_get;
using android::property_set;
