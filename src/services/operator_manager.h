// Operator management: the GATE_MANAGER / OPERATOR_MANAGER services, through which a group
// leader manages the operators of his group (users, service rights, file-transfer rights),
// every user changes his own password and reads his records, and any client reads the
// gateway's information (version, network type, certificate, mailboxes, service
// catalogue). Changes are made in memory and saved to the table file before the client
// is answered; changes that concern the online business hall are mirrored to the central
// server first (hall_requests.h). Runs on the requesting session's thread; the permission
// tables are read under rightTableLock (shared) and changed under it held exclusively for
// the whole find-change-save; no reply is sent while a table lock is held.
#pragma once

namespace veld {

struct ServicesContext;
struct SessionRecord;
class FrameView;

// Note texts of the operator services' replies, in UTF-8 (GBK() them).
namespace operator_note {
inline constexpr char kNoRight[] = "该操作员无此权限!";
inline constexpr char kNoExtFtpRight[] = "网关未启用文件服务扩展权限!";
inline constexpr char kBadServiceType[] = "无效的业务类型!";
inline constexpr char kNoUser[] = "该用户不存在!";
inline constexpr char kGateUserCode[] = "新增操作员代码不能和VELD用户代码一致!";
inline constexpr char kUserExists[] = "该用户已经存在!";
inline constexpr char kAddUserFailed[] = "增加用户失败!";
inline constexpr char kDeleteUserFailed[] = "删除用户失败!";
inline constexpr char kOldPassword[] = "旧密码不对!";
inline constexpr char kRightExists[] = "该权限已经存在!";
inline constexpr char kNoSuchRight[] = "该权限不存在!";
inline constexpr char kNoDevice[] = "取默认加密设备失败!";
inline constexpr char kNoCertInfo[] = "获取证书信息失败!";
inline constexpr char kNoOperationRight[] = "该操作员无此操作权限!";
inline constexpr char kNoFileClassRight[] = "该操作员无此类文件的操作权限!";
// A change whose service has no failure code of its own, answered "EEEE", when the table
// file could not be written (the change is undone in memory).
inline constexpr char kSaveFailed[] = "保存权限表失败!";
}  // namespace operator_note

// File of the service catalogue answered by "02", below GatePath: a profile file with
// [Services] Number=n and sections [Service_1] .. [Service_n] holding Domain, Name, Type,
// Description and Flag.
inline constexpr char kServiceCatalogFile[] = "Public/Config/ServiceCatalog";

// DoOperatorManager: the OPERATOR_MANAGER request `view` of s.DesInBuf (DataSize already
// checked against the frame by DoGateManager). "13" to "16" are refused "E001" unless
// ExtFtpRight is '1'; then "18", "19", "14", "17", "15", "16", "20" (DoCliSignData) and,
// with the 225-byte operator body, "00", "02", "03", "04", "07", "08", "09", "10", "12",
// "11", "13". A body shorter than its service reads is refused "E111", any other type
// "EA01". Returns the handler's result: 1 keep the session, 0 end it (the two "E008"
// refusals of "19").
int DoOperatorManager(ServicesContext& g, SessionRecord& s, const FrameView& view);

}  // namespace veld
