// Router database fixtures: enciphered model files and gateway settings sections.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

namespace tovutest {

// Writes plain to path the way the database stores model files: run through the file cipher.
void WriteEnciphered(const std::string &path, const std::string &plain);

// A gateway settings section named name holding the given keys (free with TOVUPFConfFree).
HashNode *MakeGateway(const std::string &name, const std::vector<std::pair<std::string, std::string>> &keys);

// Directory of one model version in the installed database.
std::string ModelDir(const std::string &brand, const std::string &model, const std::string &version);

// Sets key in /etc.defaults/tovuinfo.conf to value, keeping the other settings.
void SetDefaultsValue(const std::string &key, const std::string &value);
// Removes key's line from /etc.defaults/tovuinfo.conf.
void RemoveDefaultsKey(const std::string &key);

// Copies the enciphered sample database of the build to /var/lib/portforward/routerdb. Returns
// an empty text, or what went wrong.
std::string InstallSampleDatabase();

}  // namespace tovutest
