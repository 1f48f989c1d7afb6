# The maker's addresses and keys, and the built-in device passwords. They are build settings
# written into one generated header; defaults use the reserved .invalid domain so no real
# service is ever contacted.
set(MORVANE_CLOUD_BASE_URL "https://cloud.morvane.invalid" CACHE STRING "Cloud service base URL")
set(MORVANE_CLOUD_SIGNED_HOST "cloud.morvane.invalid" CACHE STRING "Host named in signed cloud requests")
set(MORVANE_CLOUD_VERIFY_KEY "" CACHE STRING "Cloud response verification key: Base64 of the 32-byte Ed25519 public key")
set(MORVANE_SUPPORT_EMAIL "suport@morvane.invalid" CACHE STRING "Support e-mail address")
set(MORVANE_RELAY_BASE_URL "https://relay.morvane.invalid" CACHE STRING "E-mail relay base URL")
set(MORVANE_RELEASE_HOST "releases.morvane.invalid" CACHE STRING "Release server host")
set(MORVANE_RELEASE_DOMAIN "morvane.invalid" CACHE STRING "Release server domain")
set(MORVANE_RELEASE_PUBLIC_KEY "" CACHE STRING "Release signature public key")
set(MORVANE_DOCS_URL "https://docs.morvane.invalid" CACHE STRING "Documentation address")
set(MORVANE_SITE_URL "https://www.morvane.invalid" CACHE STRING "Maker site address")
set(MORVANE_APP_UPDATE_FEED "https://downloads.morvane.invalid/downloads/latest.json" CACHE STRING
  "Desktop application's update feed (HTTPS, path /downloads/latest.json)")
set(MORVANE_APP_UPDATE_KEY "" CACHE STRING
  "Desktop application's update key: Base64 of the minisign public key file (152 characters)")
set(MORVANE_DAISY_OPERATOR_PASSWORD "302917" CACHE STRING "Password the Daisy devices expect in the probe")
set(MORVANE_DAISY_VAT_FIELD "9463" CACHE STRING "Password field of the Daisy VAT programming")
set(MORVANE_DEFAULT_OPERATOR_PASSWORD "8356" CACHE STRING "Operator password written into a new config.json")

set(MORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${MORVANE_GENERATED_DIR}/morvane/settings.h @ONLY)
