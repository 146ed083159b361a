# Connection attempts per 100 ms and channels registered over one part of the
# fleet run: name.dat (from bench/fleet.sh) to name.png.
set terminal pngcairo size 1100,520 font ",10"
set output name.".png"
set title sprintf("%d devices x %d channels, %s: attempts per 100 ms (left), channels registered (right)", devices, channels, name)
set xlabel "seconds"
set ylabel "connection attempts in 100 ms"
set y2label "channels registered"
set ytics nomirror
set y2tics
set key top left
set grid
plot name.".dat" using 1:3 with impulses lc rgb "#e0a0a0" title "TCP opens / 100 ms (kernel, camera included)", \
     "" using 1:2 with impulses lc rgb "#c03030" title "relay attempts / 100 ms", \
     "" using 1:4 axes x1y2 with lines lw 2 lc rgb "#3060c0" title "registered"
