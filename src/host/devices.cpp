/*
 * Narrows the Host's device list to compatible models, keeps the last list per user, and turns
 * requested serial numbers into devices that can be deployed to. fetchDevices only reads from the
 * Host and leaves the map alone; resolveDevices fetches, stores the list and then checks the
 * serial numbers against that same fresh list. findDevice and cachedDevices answer from the stored
 * lists without asking the Host, so they know only what was last stored. The map is guarded by
 * mu_, which is not held while the Host is being asked.
 */
#include "host/devices.h"

#include <fmt/format.h>

#include "product/product.h"
#include "base/strings.h"

namespace vz {

std::string Device::NameOrSerial() const { return isBlank(Name) ? SerialNumber : Name; }


bool isSupportedThor(std::string_view model) {
  std::string m = toLowerASCII(trimSpace(model));
  return m.find("thor") != std::string::npos || m.find("t5000") != std::string::npos;
}

// Compares byte for byte, with no trimming or case folding, so callers pass serial numbers already
// trimmed. The result is a copy and stays valid after the list changes or a lock on it is
// released.
std::optional<Device> findDeviceIn(const std::vector<Device>& devices, std::string_view serial) {
  for (const auto& d : devices) {
    if (d.SerialNumber == serial) return d;
  }
  return std::nullopt;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative, pass the ASCII
    // test and index kHex out of range.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The two hex digits are the high and low half of the byte: 0x1B gives kHex[1] and
          // kHex[11], written \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A valid multi-byte sequence is kept as it is; an invalid byte is
    // written as \x.. on its own.
    std::size_t n = 0;
    // Tries the shortest length first, so n covers exactly one character. E4 B8 AD fails at 2 and
    // passes at 3; E4 B8 at the end of the text never passes and comes out as \xe4\xb8.
    for (std::size_t len = 2; len <= 4 && i + len <= s.size(); ++len) {
      if (validUTF8(s.substr(i, len))) {
        n = len;
        break;
      }
    }
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> deploymentSerialNumbers(std::string_view serialNumber,
                                                         const std::vector<std::string>& serialNumbers) {
  std::vector<std::string> list = serialNumbers;
  if (list.empty() && !isBlank(serialNumber)) list.push_back(std::string(serialNumber));
  // Counts before trimming, so a blank entry among two is reported below as an empty value, not as
  // a wrong count.
  if (list.size() != 2) {
    return std::unexpected(Error("该模型必须选择两台兼容 Thor Obrin；选择顺序决定 rank0/rank1", Code::invalid));
  }
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string sn(trimSpace(raw));
    if (sn.empty()) return std::unexpected(Error("serialNumbers 不能包含空值", Code::invalid));
    // Looking at the last element is enough because the list has exactly two. Both are trimmed by
    // now, so "A" and " A" count as the same device.
    if (!out.empty() && out.back() == sn) {
      return std::unexpected(Error(fmt::format("Obrin {} 被重复选择", doubleQuoted(sn)), Code::invalid));
    }
    out.push_back(std::move(sn));
  }
  return out;
}

Result<std::vector<Device>> DeviceInventory::fetchDevices(const Context& ctx, std::string_view userID) {
  auto hostDevices = host_.devices(ctx, userID);
  if (!hostDevices) return std::unexpected(hostDevices.error());
  std::vector<Device> devices;
  for (const auto& h : *hostDevices) {
    if (!isSupportedThor(h.Model)) continue;
    Device d;
    d.SerialNumber = h.SerialNumber;
    d.Name = h.Name;
    d.Model = h.Model;
    d.IP = h.IP;
    d.FabricIP = h.FabricIP;
    d.FabricInterface = h.FabricInterface;
    d.Port = kModelAPIPort;
    d.AgentPort = h.AgentPort;
    d.Online = h.Online;
    d.ModelReady = false;
    d.LastError = h.LastError;
    devices.push_back(std::move(d));
  }
  return devices;
}

void DeviceInventory::storeDevices(std::string_view userID, std::vector<Device> devices) {
  WriterLock lk(mu_);
  devices_.insert_or_assign(std::string(userID), std::move(devices));
}

std::vector<Device> DeviceInventory::cachedDevices(std::string_view userID) const {
  ReaderLock lk(mu_);
  // The map's transparent comparator lets find take the string_view without building a string. A
  // user with no stored list gets the same empty result as one whose list is empty.
  auto it = devices_.find(userID);
  return it == devices_.end() ? std::vector<Device>{} : it->second;
}

std::optional<Device> DeviceInventory::findDevice(std::string_view serial, std::string_view userID) const {
  ReaderLock lk(mu_);
  auto it = devices_.find(userID);
  if (it == devices_.end()) return std::nullopt;
  return findDeviceIn(it->second, serial);
}

std::expected<std::vector<Device>, DeviceInventory::ResolveError> DeviceInventory::resolveDevices(
    const Context& ctx, std::string_view userID, const std::vector<std::string>& serials) {
  auto fetched = fetchDevices(ctx, userID);
  if (!fetched) return std::unexpected(ResolveError{ResolveError::unreadable, Error::wrap("读取Obrin失败", fetched.error())});
  // Stored before the checks, so the user's list is refreshed even when a serial number is
  // refused. The list is copied because the loop still reads it.
  storeDevices(userID, *fetched);
  std::vector<Device> out;
  for (const auto& sn : serials) {
    auto d = findDeviceIn(*fetched, sn);
    // The first failing serial number ends the loop. A device of an incompatible model is also
    // reported as unknown, since fetchDevices has already dropped it.
    if (!d) return std::unexpected(ResolveError{ResolveError::unknown, Error(fmt::format("Obrin {} 未绑定", sn), Code::not_found)});
    if (!d->Online) return std::unexpected(ResolveError{ResolveError::unusable, Error(fmt::format("Obrin {} 离线", d->NameOrSerial()))});
    if (isBlank(d->IP)) {
      return std::unexpected(ResolveError{ResolveError::unusable, Error(fmt::format("Obrin {} 没有可用管理网地址", d->NameOrSerial()))});
    }
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace vz
