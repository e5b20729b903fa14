# Build settings: every host name, endpoint and key fixed when the agent is built. This is the one
# list of them; each becomes a cache variable (override with -D<NAME>=...) and a constant of the
# generated header "buildsettings/buildsettings.h" (namespace zvk::buildsettings), and each is
# documented in the README's build-settings table.
#
#   zvk_setting(<cache variable> <C++ constant> STRING|FILE <default> <doc string>)
#
# A STRING setting's value is the constant; a FILE setting names a file whose content is the
# constant. To add one, add a line below and a row to the README table; configuring fails while
# the README does not name it.

set(ZVK_BUILD_SETTINGS_DECLS "")
set(ZVK_BUILD_SETTINGS_NAMES "")

function(zvk_setting name constant kind default doc)
  if(kind STREQUAL "FILE")
    set(${name} "${default}" CACHE FILEPATH "${doc}")
    if(NOT EXISTS "${${name}}")
      message(FATAL_ERROR "${name}: no such file: ${${name}}")
    endif()
    file(READ "${${name}}" value)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${${name}}")
  elseif(kind STREQUAL "STRING")
    set(${name} "${default}" CACHE STRING "${doc}")
    set(value "${${name}}")
  else()
    message(FATAL_ERROR "zvk_setting(${name}): kind must be STRING or FILE, not ${kind}")
  endif()
  # The value goes into a raw string literal: only its closing delimiter cannot be carried.
  if(value MATCHES "\\)zvkset\"")
    message(FATAL_ERROR "${name} must not contain the text )zvkset\"")
  endif()
  set(decl "// ${name}: ${doc}.\n")
  string(APPEND decl "inline constexpr std::string_view ${constant} = R\"zvkset(${value})zvkset\";\n\n")
  set(ZVK_BUILD_SETTINGS_DECLS "${ZVK_BUILD_SETTINGS_DECLS}${decl}" PARENT_SCOPE)
  set(ZVK_BUILD_SETTINGS_NAMES ${ZVK_BUILD_SETTINGS_NAMES} ${name} PARENT_SCOPE)
endfunction()

# The hosted service.
zvk_setting(ZVK_DEFAULT_ADDRESS kDefaultAddress STRING "https://app.zorvane.example"
            "The hosted service's address that the agent uses when none is configured")

# The host name that the CLI configuration of a run names as an alias of the service host.
zvk_setting(ZVK_CLI_ALIAS_HOST kCLIAliasHost STRING "localzv"
            "Local alias host name the run's CLI configuration gives the service host")

# The launcher's core auto-update. The default key is a development key whose private half was
# never kept, so a build with the default accepts no release at all; release builds set their own.
zvk_setting(ZVK_RELEASES_BASE_URL kReleasesBaseURL STRING "https://releases.zvk-agent.invalid"
            "Origin of the release endpoint the launcher updates its core from (https, no path)")
zvk_setting(ZVK_RELEASE_KEY_FILE kReleaseKey FILE
            "${PROJECT_SOURCE_DIR}/cmd/zvk-agent/development-release-key.asc"
            "ASCII-armored OpenPGP public key block that signs core releases (releases set their own)")

# Hosts that source addresses treat specially, in the comparison form of service host names
# (lower-case ASCII): the public registry (the host of registry addresses written without one) and
# three public code-hosting services (reserved as registry hosts; the first two have shorthand
# addresses, whose errors use the services' own names).
zvk_setting(ZVK_DEFAULT_REGISTRY_HOST kDefaultRegistryHost STRING "registry.zorvane.example"
            "Host of the public module and component registry")
zvk_setting(ZVK_CODE_HOST_1 kCodeHost1 STRING "code-one.example"
            "First public code-hosting host: shorthand addresses, reserved as a registry host")
zvk_setting(ZVK_CODE_HOST_1_NAME kCodeHost1Name STRING "CodeOne"
            "Name of the first code-hosting service as it writes it")
zvk_setting(ZVK_CODE_HOST_2 kCodeHost2 STRING "code-two.example"
            "Second public code-hosting host: shorthand addresses, reserved as a component registry host")
zvk_setting(ZVK_CODE_HOST_2_NAME kCodeHost2Name STRING "CodeTwo"
            "Name of the second code-hosting service as it writes it")
zvk_setting(ZVK_CODE_HOST_3 kCodeHost3 STRING "code-three.example"
            "Third public code-hosting host: reserved as a registry host")

# The cloud platform of one geography ("us", "eu"): authorization server and portal (https origins),
# API and link-service host names (no port), the interactive login's client identifiers, and the
# API audience the platform's token endpoint issues tokens for.
zvk_setting(ZVK_QRM_US_AUTH_URL kQRMUSAuthURL STRING "https://auth.us.qrm.invalid"
            "Authorization server of the platform's us geography (https origin)")
zvk_setting(ZVK_QRM_EU_AUTH_URL kQRMEUAuthURL STRING "https://auth.eu.qrm.invalid"
            "Authorization server of the platform's eu geography (https origin)")
zvk_setting(ZVK_QRM_US_PORTAL_URL kQRMUSPortalURL STRING "https://portal.us.qrm.invalid"
            "Portal of the platform's us geography")
zvk_setting(ZVK_QRM_EU_PORTAL_URL kQRMEUPortalURL STRING "https://portal.eu.qrm.invalid"
            "Portal of the platform's eu geography")
zvk_setting(ZVK_QRM_US_API_HOST kQRMUSAPIHost STRING "api.us.qrm.invalid"
            "API host name of the platform's us geography (no port)")
zvk_setting(ZVK_QRM_EU_API_HOST kQRMEUAPIHost STRING "api.eu.qrm.invalid"
            "API host name of the platform's eu geography (no port)")
zvk_setting(ZVK_QRM_US_TETHRON_HOST kQRMUSTethronHost STRING "tethron.us.qrm.invalid"
            "Link-service host name of the platform's us geography (no port)")
zvk_setting(ZVK_QRM_EU_TETHRON_HOST kQRMEUTethronHost STRING "tethron.eu.qrm.invalid"
            "Link-service host name of the platform's eu geography (no port)")
zvk_setting(ZVK_QRM_US_LOGIN_CLIENT_ID kQRMUSLoginClientID STRING
            "00000000-0000-4000-8000-000000000001"
            "Client identifier (UUID text) of the interactive login in the us geography")
zvk_setting(ZVK_QRM_EU_LOGIN_CLIENT_ID kQRMEULoginClientID STRING
            "00000000-0000-4000-8000-000000000002"
            "Client identifier (UUID text) of the interactive login in the eu geography")
zvk_setting(ZVK_QRM_API_AUDIENCE kQRMAPIAudience STRING "https://api.qrm.invalid"
            "Audience URL of the platform API that token requests name")

# The value that the core RPC server child ("rpcapi") expects in ZORVANE_RPCAPI_COOKIE, so that it
# knows a client of its API started it; the core and the agent must agree on it.
zvk_setting(ZVK_CORE_RPC_COOKIE kCoreRPCCookie STRING "62f3c37a036fc640c38886aca205d439"
            "Handshake cookie of the core RPC server child (32 lower-case hexadecimal digits)")
# The cost-management service that native run tasks talk to: its front door (login) and its
# governance API. A job may name other endpoints in its parameters.
zvk_setting(ZVK_DUVAREDEREDI_FRONTDOOR_URL kDuvarederediFrontdoorURL STRING
            "https://frontdoor.duvarederedi.invalid"
            "Default front door (login) base URL of the run-task cost service (https)")
zvk_setting(ZVK_DUVAREDEREDI_API_URL kDuvarederediAPIURL STRING
            "https://api.duvarederedi.invalid"
            "Default governance API base URL of the run-task cost service (https)")

# Fragments of git's error output that name particular git servers whose failures are final (the
# git-executable cloner neither retries nor reclassifies them). Comma-separated; empty by default.
zvk_setting(ZVK_GIT_FINAL_FAILURE_HOST_FRAGMENTS kGitFinalFailureHostFragments STRING ""
            "Comma-separated fragments of git output naming servers whose failures are final")

# Checks of individual settings.
if(NOT ZVK_RELEASES_BASE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "ZVK_RELEASES_BASE_URL must be an https origin without a path")
endif()
foreach(_zvk_url ZVK_DUVAREDEREDI_FRONTDOOR_URL ZVK_DUVAREDEREDI_API_URL)
  if(NOT "${${_zvk_url}}" MATCHES "^https://")
    message(FATAL_ERROR "${_zvk_url} must be an https URL")
  endif()
endforeach()
foreach(_zvk_host ZVK_DEFAULT_REGISTRY_HOST ZVK_CODE_HOST_1 ZVK_CODE_HOST_2 ZVK_CODE_HOST_3)
  if(NOT "${${_zvk_host}}" MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "${_zvk_host} must be a lower-case ASCII host name")
  endif()
endforeach()
if(NOT ZVK_CORE_RPC_COOKIE MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "ZVK_CORE_RPC_COOKIE must be 32 lower-case hexadecimal digits")
endif()
string(LENGTH "${ZVK_CORE_RPC_COOKIE}" _zvk_cookie_len)
if(NOT _zvk_cookie_len EQUAL 32)
  message(FATAL_ERROR "ZVK_CORE_RPC_COOKIE must be 32 lower-case hexadecimal digits")
endif()
file(READ "${ZVK_RELEASE_KEY_FILE}" _zvk_release_key)
if(NOT _zvk_release_key MATCHES "-----BEGIN PGP PUBLIC KEY BLOCK-----")
  message(FATAL_ERROR "ZVK_RELEASE_KEY_FILE holds no armored OpenPGP public key block")
endif()

# Every setting is documented.
file(READ "${PROJECT_SOURCE_DIR}/README.md" _zvk_readme)
foreach(name ${ZVK_BUILD_SETTINGS_NAMES})
  if(NOT _zvk_readme MATCHES "\\| `${name}` \\|")
    message(FATAL_ERROR "build setting ${name} has no row in the README's build-settings table")
  endif()
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/README.md")

configure_file("${CMAKE_CURRENT_LIST_DIR}/buildsettings.h.in"
               "${PROJECT_BINARY_DIR}/buildsettings/buildsettings.h" @ONLY)
