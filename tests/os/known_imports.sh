#!/bin/sh
# The DLLs Windows programs import at start, which Windows loads before the program runs a line: only
# KnownDLLs (always the system's own copies, never looked for) and API sets (resolved by the system, never
# files). Any other name is looked for in the program's own folder first, where another user may have put
# a DLL of that name (the shared update folder). Usage: known_imports.sh OBJDUMP PROGRAM...
set -u
objdump=$1
shift
# Windows 10 and 11's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs) and ntdll.
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll
  imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ntdll.dll ole32.dll
  oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll
  wldap32.dll ws2_32.dll "
status=0
for program in "$@"; do
  names=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  [ -n "$names" ] || { echo "FAIL: no imports read from $program"; status=1; continue; }
  for name in $names; do
    case $name in
      api-ms-win-*) ;;
      *) case $known in *" $name"[[:space:]]*) ;; *) echo "FAIL: $program imports $name, which is no KnownDLL"; status=1 ;; esac ;;
    esac
  done
  echo "$program:" $names
done
exit $status
