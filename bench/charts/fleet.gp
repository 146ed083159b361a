# Connection attempts per 100 ms and channels registered over the fleet run.
set terminal pngcairo size 1100,520 font ",10"
set output "fleet.png"
set title sprintf("%d devices x %d channels: attempts per 100 ms (left) and channels registered (right)", devices, channels)
set xlabel "seconds"
set ylabel "connection attempts in 100 ms"
set y2label "channels registered"
set ytics nomirror
set y2tics
set key top left
set grid
plot "fleet.dat" using 1:2 with impulses lc rgb "#c03030" title "attempts / 100 ms", \
     "" using 1:3 axes x1y2 with lines lw 2 lc rgb "#3060c0" title "registered"
