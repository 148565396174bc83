@echo off
rem Starts TovrelRcv and TovrelSnd in one working folder, each in a console window of its own,
rem waits until both have ended and then tells from their logs and exit codes whether the run
rem passed.
rem
rem   RunTovrel.cmd [working folder]          (default: the current folder)
rem
rem Exit code: 0 PASS, 1 a torn block, 2 any other failure.
rem
rem Written with one statement per line and no nested blocks, which every cmd.exe reads alike.
setlocal EnableExtensions EnableDelayedExpansion
if "%~1"==":run" goto run

set "bin=%~dp0"
if not "%~1"=="" if not exist "%~1\" mkdir "%~1"
if not "%~1"=="" cd /d "%~1"
if errorlevel 1 exit /b 2
call :prepare TovrelRcv
if errorlevel 1 exit /b 2
call :prepare TovrelSnd
if errorlevel 1 exit /b 2
echo Tovrel: receiver and sender in %CD%, each in a window of its own.
echo Tovrel: Ctrl+C in a window stops that program; this window waits for both.
start "TovrelRcv" cmd /c ""%~f0" :run TovrelRcv"
start "TovrelSnd" cmd /c ""%~f0" :run TovrelSnd"

rem ---- Waiting: a program has ended when its exit code is there, or, when its window was
rem closed, when its log (which a running program keeps locked) is free again.
:wait
call :poll TovrelRcv
call :poll TovrelSnd
if defined done_TovrelRcv if defined done_TovrelSnd goto judge
if defined told goto sleep
if defined done_TovrelRcv call :runs_on TovrelSnd
if defined done_TovrelSnd call :runs_on TovrelRcv
:sleep
ping -n 2 127.0.0.1 >nul
goto wait

:prepare
if not exist "%bin%%1.exe" echo Tovrel: no %1.exe beside %~nx0
if not exist "%bin%%1.exe" exit /b 2
if exist "%1.rc" del "%1.rc"
if exist "%1.err" del "%1.err"
set "done_%1=" & set "seen_%1="
rem The lines that the log holds already belong to earlier runs.
set /a before_%1=0
if exist "%1.log" for /f "usebackq delims=" %%L in ("%1.log") do set /a before_%1+=1
exit /b 0

:poll
if defined done_%1 goto :eof
if not exist "%1.rc" goto poll_window
set /p rc_%1=<"%1.rc"
set "done_%1=1"
echo Tovrel: %1 has ended, exit code !rc_%1!
goto :eof
:poll_window
call :locked "%1.log"
if %errorlevel% equ 0 set "seen_%1=1" & set /a free_%1=0
if %errorlevel% equ 0 goto :eof
if not defined seen_%1 goto :eof
rem Free for a few seconds, and still no exit code: its window is gone.
set /a free_%1+=1
if !free_%1! lss 5 goto :eof
set "rc_%1=unknown"
set "done_%1=1"
echo Tovrel: %1 has ended, its window was closed
goto :eof

:runs_on
set told=1
echo Tovrel: %1 runs on: stop it with Ctrl+C in its window, or let it run its time
goto :eof

rem ---- :locked FILE: errorlevel 0 when a program holds the file open
:locked
if not exist "%~1" exit /b 1
type nul 2>nul >>"%~1"
if errorlevel 1 exit /b 0
exit /b 1

rem ---- The verdict -----------------------------------------------------------------------------
:judge
call :read TovrelRcv
call :read TovrelSnd
rem Whether each ended before its run time was over, known for both before either is assessed:
rem the assessment of one asks it of the other.
call :early TovrelRcv
call :early TovrelSnd
set "verdict=PASS" & set "code=0" & set "why=" & set "kind=" & set "notes="
call :assess TovrelRcv TovrelSnd
call :assess TovrelSnd TovrelRcv
set "summary=both ran their full time; no torn block, no fault"
if defined early_TovrelRcv set "summary=stopped before the end of the run time; no torn block, no fault"
if defined early_TovrelSnd set "summary=stopped before the end of the run time; no torn block, no fault"
echo.
echo Tovrel run report
echo.
if "%verdict%"=="PASS" echo   Verdict:   PASS: !summary!
if "%verdict%"=="FAIL" echo   Verdict:   FAIL: !kind!
if "%verdict%"=="FAIL" echo   Why:       !why!
if defined notes echo   Note:      !notes!
if defined start_TovrelRcv echo   Started:   !start_TovrelRcv! UTC, the start of TovrelRcv's log
if defined end_TovrelSnd echo   Ended:     !end_TovrelSnd! UTC, the end of TovrelSnd's log
call :show TovrelRcv
call :show TovrelSnd
if "%~1"=="" call :keep_open
exit /b %code%

rem Started with a double-click (cmd /c, no arguments), the window would close with the report.
:keep_open
set "ccl=!cmdcmdline!"
if "!ccl:/c =!"=="!ccl!" goto :eof
echo.
pause
goto :eof

rem ---- :read PROGRAM: the facts of this run from its log. A line is: date, time, ticks in
rem hexadecimal, the name of the module, the level letter, the text. The first pass takes the
rem lines apart into words, the second one fetches the lines that say why as they stand.
:read
set "P=%1"
set "first_%P%=" & set "dur_%P%=" & set "per_%P%=" & set "ms_%P%=" & set "start_%P%="
set "end_%P%=" & set "refused_%P%=" & set /a t0=0, lno=0, checkno=0, fatalno=0, abandonedno=0
set "check_%P%=" & set "fatal_%P%=" & set "abandoned_%P%=" & set "abandonedt_%P%="
if not exist "%P%.log" goto :eof
for /f "usebackq tokens=1-8* delims= " %%a in ("%P%.log") do (
  set "D=%%a"
  set "T=%%b"
  set "K=%%c"
  set "M=%%d"
  set "V=%%e"
  set "W1=%%f"
  set "W2=%%g"
  set "W3=%%h"
  set "W4=%%i"
  call :words
)
if !checkno!!fatalno!!abandonedno! equ 000 goto :eof
set /a lno=0
for /f "usebackq delims=" %%L in ("%P%.log") do (
  set /a lno+=1
  if !lno! equ !checkno! set "check_%P%=%%L"
  if !lno! equ !fatalno! set "fatal_%P%=%%L"
  if !lno! equ !abandonedno! set "abandoned_%P%=%%L"
)
goto :eof

:words
set /a lno+=1
if !lno! leq !before_%P%! goto :eof
set "mark="
if "!M!"=="00000000" if "!W1!"=="========================================" set "mark=1"
if defined mark set "first_%P%=!lno!" & set "dur_%P%=" & set "per_%P%=" & set "refused_%P%="
if defined mark set /a t0=0x!K!, checkno=0, fatalno=0, abandonedno=0
if defined mark call set "start_%P%=%%D:~0,4%%-%%D:~4,2%%-%%D:~6,2%% %%T:~0,2%%:%%T:~2,2%%:%%T:~4%%"
if not defined first_%P% goto :eof
set /a ms_%P%=0x!K!-t0
call set "end_%P%=%%D:~0,4%%-%%D:~4,2%%-%%D:~6,2%% %%T:~0,2%%:%%T:~2,2%%:%%T:~4%%"
if "!M!"=="Config" if "!W1! !W2!"=="dur :" set "dur_%P%=!W3!"
if "!M!"=="Mot" if "!W1!"=="DoneModule:" set "per_%P%=!W2!"
if "!V!"=="E" if "!W1!"=="Check:" if !checkno! equ 0 set /a checkno=lno
if not "!V!"=="F" goto :eof
if "!W1! !W2! !W3! !W4!"=="Enter: WaitForSingleObject returned 128" set /a abandonedno=lno
if "!W1! !W2! !W3! !W4!"=="Enter: WaitForSingleObject returned 128" call set "abandonedt_%P%=%%D:~0,4%%-%%D:~4,2%%-%%D:~6,2%% %%T:~0,2%%:%%T:~2,2%%:%%T:~4%%"
if "!W1! !W2! !W3! !W4!"=="Enter: WaitForSingleObject returned 128" goto :eof
if !fatalno! neq 0 goto :eof
set /a fatalno=lno
if "!W1! !W2! !W3!"=="IncCnt: Too many" set "refused_%P%=1"
goto :eof

rem ---- :early PROGRAM: whether its log shows a run that ended before its run time was over
:early
set "early_%1="
if defined first_%1 if defined dur_%1 if !ms_%1! lss !dur_%1! set "early_%1=1"
goto :eof

rem ---- :assess PROGRAM PARTNER: its faults; a torn block decides over any other fault
:assess
set "P=%1" & set "O=%2" & set "rc=!rc_%1!" & set "err="
if exist "%P%.err" for /f "usebackq delims=" %%E in ("%P%.err") do set "err=%%E"
set "w=%P%: no log lines of this run in %P%.log; !err!"
if not defined first_%P% call :fault 2 "no log of this run" w
if not defined first_%P% goto :eof
if defined check_%P% call :fault 1 "a torn block" check_%P%
if defined refused_%P% call :fault 2 "a refused participant" fatal_%P%
if defined fatal_%P% if not defined refused_%P% call :fault 2 "a fatal report" fatal_%P%
if defined abandoned_%P% call :abandoned
set "w=%P%: !err!"
if defined err call :fault 2 "a report on standard error" w
if "%rc%"=="unknown" goto :eof
if "%rc%"=="255" goto :eof
if "%rc%"=="9" if defined early_%P% goto :eof
set "w=%P% ended with exit code %rc%"
call :fault 2 "an unexpected exit code" w
goto :eof

rem A partner stopped with Ctrl+C in the middle of a copy leaves the mutex of Main abandoned:
rem the partner ended early, with no fault of its own, before this program met the mutex.
:abandoned
set "stopped="
if defined early_%O% set "stopped=1"
if "!rc_%O%!"=="unknown" set "stopped=1"
if "!abandonedt_%P%!" lss "!end_%O%!" set "stopped="
if defined check_%O% set "stopped="
if defined fatal_%O% set "stopped="
if exist "%O%.err" set "stopped="
if defined stopped set "notes=%P% met the mutex of Main abandoned by %O%, which was stopped in the middle of a copy: a consequence of the stop, not a fault"
if not defined stopped call :fault 2 "an abandoned mutex" abandoned_%P%
goto :eof

rem :fault CODE "KIND" VARIABLE: a fault; the variable holds the line that says why
:fault
if %code% equ 1 goto :eof
if %code% equ 2 if not "%1"=="1" goto :eof
set "verdict=FAIL" & set "code=%1" & set "kind=%~2" & set "why=!%3!"
goto :eof

rem ---- :show PROGRAM: its exit code, periods against milliseconds, its log
:show
set "P=%1" & set "rc=!rc_%1!"
set "means=an exit code the programs never use"
if "%rc%"=="0" set "means=ended after its help text: no run"
if "%rc%"=="255" set "means=halted: the end of every run (run time over, a stop, or a fault in its log)"
if "%rc%"=="9" set "means=a second halt while its shutdown was running"
if "%rc%"=="unknown" set "means=not known: its window was closed"
echo   %P%: exit code %rc%, !means!
if defined per_%P% if !ms_%P%! gtr 0 call :ratio
if defined first_%P% echo              log: %CD%\%P%.log, this run from line !first_%P%!
goto :eof

:ratio
set /a whole=per_%P%*100/ms_%P%, rest=per_%P%*100-whole*ms_%P%, hund=rest*100/ms_%P%
if !hund! lss 10 set "hund=0!hund!"
call :commas !per_%P%! pc
call :commas !ms_%P%! mc
echo              !pc! periods in !mc! ms, !whole!.!hund! %% on time
goto :eof

:commas
set "c=%1" & set "r="
:commas_next
call set "head=%%c:~0,-3%%"
if "!head!"=="" set "%2=!c!!r!"
if "!head!"=="" goto :eof
call set "r=,%%c:~-3%%!r!"
set "c=!head!"
goto commas_next

rem ---- One program in its own window: its exit code goes to PROGRAM.rc
:run
title %2
"%~dp0%2.exe" 2>"%2.err"
echo !errorlevel!>"%2.rc.new"
for %%F in ("%2.err") do if %%~zF equ 0 del "%2.err"
move /y "%2.rc.new" "%2.rc" >nul
if exist "%2.err" type "%2.err"
echo %2 has ended; press a key to close this window.
pause >nul
exit
