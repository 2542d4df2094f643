@echo off
rem Packs every raw-volume file of this folder, NAME_WxHxZx16u, 16s or 32f
rem with nothing after, into packed\, and names each file that fails with
rem raw2zel's exit status. Hidden and system files are left out.
setlocal
if not exist packed mkdir packed
set failed=0
for %%f in (*_*x*x*x16u *_*x*x*x16s *_*x*x*x32f) do call :pack "%%f"
exit /b %failed%

:pack
raw2zel c %1 "packed\%~1.zel" >nul
if errorlevel 1 (
  echo %~1 failed: status %errorlevel%
  set failed=1
)
exit /b 0
