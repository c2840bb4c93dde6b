// The PostgreSQL engine as the driver registry sees it before loading it; its
// set-up and factory are in module.cpp. libpq's variables (all named PG...)
// are taken from the environment at start-up and handed to the set-up.
#pragma once

#include <array>
#include <string_view>

#include "internal/collectors/driver.h"

namespace zelvora::collectors::postgres {

extern const Module kModule;

// Variables of the libraries libpq links that name code to load: the GSSAPI
// mechanism list and the Kerberos configuration (whose plugins it loads),
// both brought into play by a server asking for GSSAPI authentication. None
// of it is in use: the engine offers no Kerberos or GSSAPI. (The SASL
// library behind libpq's LDAP lookups is the MongoDB engine's too; its
// variables are withheld there.)
inline constexpr std::array<std::string_view, 2> kLinkedLibraryVariables = {"GSS_MECH_CONFIG", "KRB5_CONFIG"};

inline constexpr Driver kDriver{.listed = {"postgres", ""},
                                 .alias = "postgresql",
                                 .wireCode = 2,
                                 .module = "postgres",
                                 .clientPackage = "libpq5",
                                 .environmentPrefix = "PG",
                                 .withheldVariables = kLinkedLibraryVariables};

}  // namespace zelvora::collectors::postgres
