@echo off
rem Packs every raw-volume file of this folder, NAME_WxHxZx16u, 16s or 32f
rem with nothing after, into packed\, and names each file that fails with
rem raw2zel's exit status. Hidden and system files are left out.
rem The work stays inside the loop, where a name's %, &, ^, ! and
rem parentheses are taken as they are: a called label would read them again.
setlocal
if not exist packed mkdir packed
set failed=0
for %%f in (*_*x*x*x16u *_*x*x*x16s *_*x*x*x32f) do (
  raw2zel c "%%~f" "packed\%%~f.zel" >nul
  if errorlevel 3 (echo %%~f failed: status 3) else if errorlevel 2 (
    echo %%~f failed: status 2) else if errorlevel 1 (echo %%~f failed: status 1)
  if errorlevel 1 set failed=1
)
exit /b %failed%
