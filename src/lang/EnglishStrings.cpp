#include "lang/EnglishStrings.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// The English keys in id order, each ended by a NUL byte. A NUL byte inside a
// key is written as 0x01, so that the block can be walked text by text.
constexpr char kEnglishBlock[] =
    // 0
    "B\0"
    "EB\0"
    "GB\0"
    "kB\0"
    "MB\0"
    "PB\0"
    "TB\0"
    "Could not update because it seems like %APPNAME% is already running.\r\n\r\nPlease close "
    "%APPNAME% and try again.\0"
    "Cancel\0"
    "Downloading %APPSHORTNAME% %d.%d.%d...\0"
    // 10
    "All files (*.*)\001*.*\001\0"
    "I agree to Privacy Policy, Terms and EULA\0"
    "Read <a href=\"https://www.quorvex.example/privacy\">Privacy Policy</a>, <a "
    "href=\"https://www.quorvex.example/terms\">Terms</a> and <a "
    "href=\"https://www.quorvex.example/eula\">EULA</a>\0"
    "\n\nPlease press OK to upgrade.\0"
    "The \"%APPNAME%\" installer found the \"Varomilent Sync\" application installed in your "
    "system. Since the \"%APPNAME%\" application is an upgrade from \"Varomilent Sync\", it will "
    "perform an upgrade and automatic settings migration. Please note that the \"Varomilent Sync\" "
    "application will no longer be functional after upgrade.\0"
    "%APPNAME% Upgrade\0"
    "&Reset\0"
    "Added file %s\0"
    "Can't read acl. There's no name associated with UID/GID\0"
    "Can't read acl\0"
    // 20
    "Can't set modification time\0"
    "%s cannot identify the destination folder.\0"
    "Can't open the destination folder.\0"
    "This folder cannot be added to %s. Its nested folder has conflicting Selective Sync mode "
    "within another job.\0"
    "Configuration update\0"
    "Your system contains old Sync configuration files.\nTo run this version of Sync, you need to "
    "remove Sync configuration folder from: %s\0"
    "File has unresolved name conflict\0"
    "Illegal characters replaced\0"
    "'%w' was renamed using supported symbols.\0"
    "This folder cannot be added to %s. It contains a folder that is already syncing.\0"
    // 30
    "Remote peer\0"
    "Database error.\0"
    "Can't sync '%s'\0"
    "Deleted file %s. Deletion won't be synced to other Agents\0"
    "Can't dehydrate '%w'\0"
    "File will be reverted to placeholder automatically once it is synced to at least one of the "
    "configured main servers.\0"
    "Don't have permissions to write to the selected folder.\0"
    "Failed to download %s - %s\0"
    "File edit conflict\0"
    "The file you edited '%s' has been updated by another user, old copy moved to archive.\0"
    // 40
    "Can't sync '%w'\0"
    "File is opened by another application.\0"
    "%w is now available on your device.\0"
    "File received\0"
    "Finished syncing file %s added by %s\0"
    "Finished syncing with %s\0"
    "Finish script (code: %d)\0"
    "Finish script (code: %d, script: %s)\0"
    "Destination folder already exists\0"
    "Selected folder is already added to %s.\0"
    // 50
    "Destination folder is not empty. Add anyway?\0"
    "%w in '%s' is not synced: Cannot read ACL. There's no name associated with UID/GID\0"
    "%w in '%s' is not synced: Cannot read ACL.\0"
    "%w in '%s' is not synced: Cannot set modification time.\0"
    "%w in '%s' is not synced: File has unresolved name conflict.\0"
    "'%s' is not synced with '%s': time difference is more than %d minutes.\0"
    "%w was renamed to %s : name conflict resolved in '%s'\0"
    "%w in '%s' was renamed: illegal characters replaced on this device only\0"
    "%w in '%s' is not synced: file is opened by another application\0"
    "%w in '%s' is not synced: %s\0"
    // 60
    "%w in '%s' is not synced: Filename contains unsupported characters.\0"
    "%s in '%s' has invalid modification time\0"
    "Name of %s in '%s' is truncated: length is more than supported\0"
    "%w in '%s' is not synced: there is not enough permission to access the file\0"
    "%w in '%s' is not written to disk: size limit exceeded\0"
    " (Indexing...)\0"
    "Filename contains unsupported characters\0"
    "Invalid folder type.\0"
    "Invalid modification time\0"
    "%s can cause other files to be rewritten.\0"
    // 70
    "Invalid link\0"
    "en\0"
    "Time difference exceeded\0"
    "Cannot sync with '%s'.\0"
    "Invalid time\0"
    "Time difference with other devices is more than %d minutes. Please correct your time settings "
    "and restart Sync.\0"
    "Not enough space to sync %u files to '%s'\0"
    "Not enough space to sync 1 file to '%s'\0"
    "There is not enough permission to access the file.\0"
    "Not enough free space on the drive.\0"
    // 80
    "Service files are not correct or missing.\nPlease re-add the folder.\0"
    "Can't identify '%s': service files are not correct or missing\0"
    "Can't sync '%s'\0"
    "Cannot find '%s'\0"
    "Wrong location or folder was deleted.\0"
    "Can't find '%s': no such folder in specified location\0"
    "Can't access '%s'\0"
    "Not enough permissions to access '%s'.\0"
    "No access to '%s': not enough permissions\0"
    "Low disk space\0"
    // 90
    "This folder cannot be added to %s. Its parent folder has conflicting Selective Sync mode "
    "within another job.\0"
    "You don't have enough permissions to share part of a read-only folder. Please choose another "
    "folder.\0"
    "FS permissions can't be applied.\0"
    "remote peer\0"
    "Removed file %s\0"
    "Renamed file %s to %s\0"
    "Destination folder cannot be identified. Would you like to reset ownership?\0"
    "Access to destination folder not permitted\0"
    "Destination folder is not empty and files could be overwritten.  Add anyway?\0"
    "Key copied to clipboard\0"
    // 100
    "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared "
    "folder.\0"
    "\"%s\" - Read-Only\0"
    "\"%s\" - Read & Write\0"
    "Start script\0"
    "Start script (script: %s)\0"
    "Sync stopped: device time difference more than %d seconds\0"
    "%s added file %s\0"
    "%s removed file %s\0"
    "%s updated file %s\0"
    "'%w' is not synced\0"
    // 110
    "File size is too large to be written on disk.\0"
    "Unknown error %Lu\0"
    "Updated file %s\0"
    "%Lu in %d files%s\0"
    "Always perform this check\0"
    "New version %d.%d.%d of Sync is available.\0"
    "Release notes:\0"
    "Automatically download and install updates in the future\0"
    "Install update\0"
    "Skip this version\0"
    // 120
    "%APPNAME% Setup\0"
    "< &Back\0"
    "&Cancel\0"
    "Recommended:\0"
    "Create Desktop icon\0"
    "Open %APPNAME% after installation\0"
    "Add an exception for %APPNAME% in Windows Firewall\0"
    "Start %APPNAME% when Windows starts up\0"
    "Other options:\0"
    "Install %APPNAME% as Windows service\0"
    // 130
    "When working as a service, Sync UI will only be available in browser.\0"
    "I agree to Privacy Policy, Terms and EULA\0"
    "Yes, migrate settings and uninstall existing %APPNAME% client\0"
    "No, I want a clean installation\0"
    "To continue installing %APPSHORTNAME% %d.%d.%d, %APPSHORTNAME% will now shut down.\0"
    "Please be patient...\0"
    "OK\0"
    "Cancel\0"
    "0.0 kB/s up, 0.0 kB/s down\0"
    "Advanced Preferences\0"
    // 140
    "Value:\0"
    "True\0"
    "False\0"
    "Set\0"
    "Reset\0"
    "torrent is not valid bencoding\0"
    "torrent contains no piece hashes\0"
    "unsupported piece size (%z)\0"
    "Last synced: %s\0"
    "%d errors\0"
    // 150
    "%d notifications\0"
    "%d warnings\0"
    "No service connection\0"
    "1 error\0"
    "1 notification\0"
    "1 warning\0"
    "Paused\0"
    "\n\nPlease press Next to upgrade.\0"
    "The \"%APPNAME%\" installer found the \"Varomilent Sync\" application installed in your "
    "system. Since the \"%APPNAME%\" application is an upgrade from \"Varomilent Sync\", it will "
    "perform an upgrade and automatic settings migration. Please note that the \"Varomilent Sync\" "
    "application will no longer be functional after upgrade.\0"
    "%APPNAME% Upgrade\0"
    // 160
    "&Finish\0"
    "%APPNAME% may not work correctly unless a firewall exception is enabled.\0"
    "The %APPNAME% desktop experience relies on Internet Explorer 9 or above.\nSince you don't "
    "have this installed, %APPSHORTNAME% will use the WebUI in your default web browser instead.\0"
    "&Install\0"
    "Do you want to migrate its settings and use %APPSHORTNAME% Service instead?\0"
    "We detected an existing copy of %APPSHORTNAME% client\0"
    "&Next >\0"
    "Select additional options for %APPNAME% installation\0"
    "It is taking too long to shut down %APPNAME%. Please shut down %APPNAME% manually and try "
    "again.\0"
    "Failed to install %APPNAME% service.\0"
    // 170
    "Failed to stop the existing %APPNAME% service.\0"
    "Not enough free space to back up client settings.\0"
    "Couldn't migrate settings\0"
    "\nYou can stop Sync service and move settings manually from\n\"%s\"\nto\n\"%s\"\0"
    "Selected user already has %APPNAME% service settings.\0"
    "Please wait while we are installing %APPNAME% service. It can take up to a minute.\0"
    "Removing previous installation of Sync.\0"
    "Invalid folder, please choose another folder.\0"
    "There were errors loading the language file. Please see the file marlund-agent.log (named "
    "after the program) in the storage folder.\0"
    "Please install and configure an email client in order to send emails from Sync.\0"
    // 180
    "Can't send the email, because there is no email client installed\0"
    "Unable to contact %APPNAME% update server.\0"
    "There was a problem downloading the update for %APPNAME%. Please try later or visit %s. Sorry "
    "for the inconvenience.\0"
    "Unable to start updater process! Please download the newest version manually on %s.\n%s\0"
    "Unable to verify the integrity of the %APPNAME% update server.\0"
    "Some software installed on your computer prevents %s\nfrom working properly. This may be "
    "caused by the following DLLs '%S %S'\0"
    "Are you sure you want to exit %APPNAME%?\0"
    "Error\0"
    "Hide %APPNAME%\0"
    "Disable debug logging\0"
    // 190
    "Enable debug logging\0"
    "Pause syncing\0"
    "Resume syncing\0"
    "Show %APPNAME%\0"
    "Access violation\0"
    "Array bounds exceeded\0"
    "Breakpoint\0"
    "software caused connection abort\0"
    "Datatype misalignment\0"
    "File exceeds filesystem size limit\0"
    // 200
    "Float denormal operand\0"
    "Float divide by zero\0"
    "Float inexact result\0"
    "Float invalid operation\0"
    "Float overflow\0"
    "Float stack check\0"
    "Float underflow\0"
    "Guard page\0"
    "hostname not found\0"
    "Illegal instruction\0"
    // 210
    "Integer divide by zero\0"
    "Integer overflow\0"
    "Invalid disposition\0"
    "Invalid handle\0"
    "In page error\0"
    "Noncontinuable exception\0"
    "offline (timed out)\0"
    "Integer private instruction\0"
    "Single step\0"
    "Stack overflow\0"
    // 220
    "Volume unmounted\0"
    "Click next to continue installing %APPNAME%\0"
    "Configure %APPNAME% Service\0"
    "Select a user account under which %APPNAME% service will run. Your credentials will not be "
    "stored in %APPNAME%. You will be able to change the account later in the Windows Services "
    "panel.\0"
    "Installing %APPNAME% service.\0"
    "%APPNAME% Service\nTo start Sync service, go to the Windows Services panel. To access a "
    "running service, open %APPSHORTNAME% web interface.\0"
    "Open Services panel\nGo here to start Sync service\0"
    "Open Sync Web UI\nOpens default address at %s\0"
    "%APPNAME% is shutting down. \0"
    "Name\0"
    // 230
    "Value\0"
    "Select a file\0"
    "Select a folder\0"
    "%dd %dh\0"
    "%dh %dm\0"
    "%dm %ds\0"
    "%ds\0"
    "%dw %dd\0"
    "%dy %dw\0"
    "E&xit\0"
    // 240
    "Help center\0"
    "&Hide/Show %APPNAME%\0"
    "Support...\0"
    "Enable debug logging\0"
    "Pause syncing\0"
    "New version|A new version of %APPNAME% is now available!\0"
    "Illegal characters in '%w' on this device were replaced by the supported ones.\0"
    "Can't sync '%s' because of a database error.\0"
    "Can't sync '%s', because its service files are not correct or missing. Please re-add the "
    "folder.\0"
    "Can't find '%s', because it must have been moved or deleted. Please choose correct location "
    "in Folder preferences.\0"
    // 250
    "You don't have enough permissions to access '%s'.\0"
    "%w has invalid modification time and may cause other files to be rewritten.\0"
    "'%s' is not syncing with '%s' because the time difference between these devices is more than "
    "%d minutes.\0"
    "Can't sync '%s', because the file system on your disk doesn't support writing large files.\0"
    "Are you sure you want to uninstall %APPNAME%?\0"
    "Uninstall %APPNAME%\0"
    "Un-install failed.\0"
    "Unable to terminate the current copies of the running application.\r\nTerminating the "
    "uninstallation procedure.\0"
    "Remove settings\0"
    "Are you sure you want to uninstall %APPNAME% service?\0"
    // 260
    "Uninstall %APPNAME% service\0"
    "We're sorry you're uninstalling Sync. <a>Please take a moment to let us know why you're not "
    "satisfied.</a>\0"
    "The %APPNAME% updater failed. The error is: %s\0"
    "%APPNAME% update failed. Unable to start the new process.\0"
    "Failed to launch exe %s\0"
    "Failed to acquire mutex %s\0"
    "Attempted downgrade %x -> %x\0"
    "Failed to save file\0"
    "The %APPNAME% updater is trying to install the update, but the %APPNAME% process is still "
    "running (It's probably trying to connect to the tracker). Please stop it and click Retry to "
    "try again.\0"
    "Mismatching exe versions\0"
    // 270
    "Client version is up to date\0";

// Key lengths are 16-bit; offsets into a block below 64 KiB keep them so.
static_assert(sizeof(kEnglishBlock) <= 0x10000);

struct DecodedKeys {
  std::array<char, sizeof(kEnglishBlock)> bytes{};
  // starts[id] is where key id begins; starts[id + 1] - 1 is its terminating NUL.
  std::array<uint16_t, kStringCount + 1> starts{};
  int count = 0;
};

constexpr DecodedKeys DecodeBlock() {
  DecodedKeys keys;
  size_t start = 0;
  // The literal's own final NUL is not a key terminator.
  for (size_t i = 0; i + 1 < sizeof(kEnglishBlock); ++i) {
    const char c = kEnglishBlock[i];
    keys.bytes[i] = c == '\x01' ? '\0' : c;
    if (c != '\0') continue;
    if (keys.count < kStringCount) keys.starts[keys.count] = static_cast<uint16_t>(start);
    ++keys.count;
    start = i + 1;
  }
  keys.starts[kStringCount] = static_cast<uint16_t>(start);
  return keys;
}

constexpr DecodedKeys kKeys = DecodeBlock();
static_assert(kKeys.count == kStringCount, "the English block must hold one key per string id");

}  // namespace

std::string_view EnglishStrings::Key(int id) {
  if (id < 0 || id >= kStringCount) return {};
  const size_t start = kKeys.starts[id];
  return std::string_view(kKeys.bytes.data() + start, kKeys.starts[id + 1] - 1 - start);
}
