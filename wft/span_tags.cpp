/*
 * Defines the shared tag keys. They are std::string objects built during static initialisation, in
 * no fixed order relative to other source files, so another file's static initialisers must not
 * depend on them.
 */
#include "wft/span_tags.h"

namespace kova {
namespace wft {

const std::string TAG_LS_ID = "LS-ID";
const std::string TAG_LSP_ID = "LSP-ID";
const std::string TAG_LSP_EIP_ID = "LSP-EIP-ID";
const std::string TAG_LR_ID = "LR-ID";
const std::string TAG_LRP_ID = "LRP-ID";
const std::string TAG_OPERATION = "operation";
const std::string TAG_VIF = "VIF";
const std::string TAG_TN_ID = "TN-ID";
const std::string TAG_TZ_ID = "TZ-ID";
const std::string TAG_HS_ID = "HS-ID";
const std::string TAG_VNI = "VNI";
const std::string TAG_VLAN = "VLAN";
const std::string TAG_WORKFLOW = "workflow";
const std::string TAG_ERROR = "error";
const std::string TAG_ERROR_MSG = "error-msg";
const std::string TAG_EXCEPTION = "exception";

}  // namespace wft
}  // namespace kova
