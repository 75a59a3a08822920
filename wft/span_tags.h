// Span tag keys shared by every caller that tags spans. The library itself uses only
// TAG_WORKFLOW: as a baggage key whose value names the workflow, and as the tag key under which
// each span started from such a context records it.
#pragma once

#include <string>

namespace kova {
namespace wft {

extern const std::string TAG_LS_ID;       // "LS-ID"
extern const std::string TAG_LSP_ID;      // "LSP-ID"
extern const std::string TAG_LSP_EIP_ID;  // "LSP-EIP-ID"
extern const std::string TAG_LR_ID;       // "LR-ID"
extern const std::string TAG_LRP_ID;      // "LRP-ID"
extern const std::string TAG_OPERATION;   // "operation"
extern const std::string TAG_VIF;         // "VIF"
extern const std::string TAG_TN_ID;       // "TN-ID"
extern const std::string TAG_TZ_ID;       // "TZ-ID"
extern const std::string TAG_HS_ID;       // "HS-ID"
extern const std::string TAG_VNI;         // "VNI"
extern const std::string TAG_VLAN;        // "VLAN"
extern const std::string TAG_WORKFLOW;    // "workflow"
extern const std::string TAG_ERROR;       // "error"
extern const std::string TAG_ERROR_MSG;   // "error-msg"
extern const std::string TAG_EXCEPTION;   // "exception"

}  // namespace wft
}  // namespace kova
