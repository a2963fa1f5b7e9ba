// Object identifiers by which the certificate model recognises qualified
// certificates, as dotted texts (identifiers compare by their dotted text).
#pragma once

#include <string_view>

namespace quervel {

// Certificate policies of the Italian identity and signature schemes.
namespace ItalianPolicyOID {
inline constexpr std::string_view CNS_AUTH_POLICY = "1.3.76.16.2.1";
inline constexpr std::string_view CIE_AUTH_POLICY = "1.3.76.47.4";
inline constexpr std::string_view AGID_DET_121_2019_POLICY = "1.3.76.16.6";
inline constexpr std::string_view INFOCAMERE_SIGNATURE_POLICY = "1.3.76.14.1.1.30";
}  // namespace ItalianPolicyOID

// ETSI EN 319 411-2 policies for keys held in a qualified device
// (QCP-n-qscd, QCP-l-qscd; not the plain QCP-n and QCP-l).
namespace EtsiPolicyOID {
inline constexpr std::string_view ETSI_QCP_N = "0.4.0.194112.1.2";
inline constexpr std::string_view ETSI_QCP_L = "0.4.0.194112.1.3";
}  // namespace EtsiPolicyOID

// The qcStatements extension (RFC 3739) and the statements of ETSI EN 319 412-5.
namespace QCStatementOID {
inline constexpr std::string_view QC_STATEMENTS_EXT = "1.3.6.1.5.5.7.1.3";
inline constexpr std::string_view ETSI_QC_COMPLIANCE = "0.4.0.1862.1.1";
inline constexpr std::string_view ETSI_QC_SSCD = "0.4.0.1862.1.4";
inline constexpr std::string_view ETSI_QC_TYPE = "0.4.0.1862.1.6";
// QcType values: information of a QcType statement, not statements.
inline constexpr std::string_view ETSI_QC_TYPE_ESIGN = "0.4.0.1862.1.6.1";
inline constexpr std::string_view ETSI_QC_TYPE_ESEAL = "0.4.0.1862.1.6.2";
}  // namespace QCStatementOID

}  // namespace quervel
