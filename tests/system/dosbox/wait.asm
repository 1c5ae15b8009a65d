; WAIT.COM: waits for the BIOS clock to tick, once (about 55 ms) or as many times as the
; command tail says ("WAIT 3"), then ends. A DOS board under test paces its writes with it;
; DOS itself has no command that waits. Assembled with nasm by the test that uses it.
        cpu     8086
        org     100h

start:  mov     si, 81h         ; the command tail, ended by a carriage return
        xor     cx, cx          ; the ticks to wait
skip:   lodsb
        cmp     al, ' '
        je      skip
digit:  cmp     al, '0'
        jb      parsed
        cmp     al, '9'
        ja      parsed
        sub     al, '0'
        xor     ah, ah
        xchg    ax, cx          ; cx = the digit, ax = the number so far
        mov     dx, 10
        mul     dx
        add     cx, ax
        lodsb
        jmp     digit
parsed: or      cx, cx
        jnz     ready
        inc     cx
ready:  xor     ax, ax
        mov     es, ax
tick:   mov     bx, [es:046Ch]  ; the BIOS tick count, raised 18.2 times a second
same:   sti
        hlt                     ; until the next interrupt
        cmp     bx, [es:046Ch]
        je      same
        loop    tick
        mov     ax, 4C00h
        int     21h
